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

// The folder holding identity.onnx, two_outputs.onnx, face.onnx,
// face_batch_one.onnx, yolox.onnx and movenet.onnx; empty when generation
// failed.
inline const std::filesystem::path& generated_models() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvex-models-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::filesystem::path();
    std::filesystem::path d(tmpl);
    if (!run_model_generator({d.string()})) return std::filesystem::path();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(generated_models(), ec);
    });
    return d;
  }();
  return dir;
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
