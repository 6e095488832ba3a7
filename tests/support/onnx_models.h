#pragma once
// The small ONNX models of tests/support/onnx_models.py, generated once per
// process into a temporary folder (header-only, so benchmarks use it too).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hx::test {

// Runs /usr/bin/python3 with the generator's arguments; true on exit status 0.
inline bool run_model_generator(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(HALVEX_SOURCE_DIR) + "/tests/support/onnx_models.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder of the temporary folder made for the generated models, removed
// with everything in it when the process that made it ends (a child forked
// off leaves it alone). Empty when it could not be made or filled.
class GeneratedModelsFolder {
 public:
  GeneratedModelsFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvex-models-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    if (!run_model_generator({dir_.string()})) remove();
  }
  ~GeneratedModelsFolder() {
    if (getpid() == owner_) remove();
  }
  GeneratedModelsFolder(const GeneratedModelsFolder&) = delete;
  GeneratedModelsFolder& operator=(const GeneratedModelsFolder&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void remove() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  std::filesystem::path dir_;
  pid_t owner_ = getpid();
};

// The folder holding identity.onnx, two_outputs.onnx, face.onnx,
// face_batch_one.onnx, yolox.onnx and movenet.onnx; empty when generation
// failed. Made on first use; gone once the process exits.
inline const std::filesystem::path& generated_models() {
  static const GeneratedModelsFolder folder;
  return folder.dir();
}

// A real weights file of the shared models folder, when present: in
// HALVEX_SHARED_MODELS when set, else in shared/models beside the source
// tree or beside the folder of checkouts it lies in.
inline std::optional<std::filesystem::path> shared_model(const std::string& file) {
  std::vector<std::filesystem::path> bases;
  if (const char* v = std::getenv("HALVEX_SHARED_MODELS"); v && *v) {
    bases.emplace_back(v);
  } else {
    std::filesystem::path src(HALVEX_SOURCE_DIR);
    bases.push_back(src.parent_path() / "shared" / "models");
    bases.push_back(src.parent_path().parent_path() / "shared" / "models");
  }
  for (const auto& base : bases) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(base / file, ec)) return base / file;
  }
  return std::nullopt;
}

}  // namespace hx::test
