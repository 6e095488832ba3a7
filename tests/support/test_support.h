#pragma once
// Helpers shared by the tests: temporary folders, scoped environment
// variables and running outside tools (ffmpeg, python3) to make fixtures.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hx::test {

// The error text of a failed Result or Status, "<ok>" for a success, so one
// comparison checks both that a call failed and how.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<ok>") : r.error().text;
}

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_DOCUMENTS_DIR and
// XDG_RUNTIME_DIR at folders inside one temporary folder, so no test touches
// the real home.
class FakeHome {
 public:
  FakeHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data_home() const { return dir_ / ".local/share"; }
  std::filesystem::path documents() const { return dir_ / "Documents"; }
  std::filesystem::path runtime() const { return dir_ / "run"; }

 private:
  TempDir dir_;
  ScopedEnv home_, data_, config_, docs_, runtime_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs a program with arguments (no shell) and collects its output.
CommandResult run_command(const std::vector<std::string>& argv);

struct ProcessResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program with `input` as its standard input and collects standard
// output and standard error apart. The environment is the test's own.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);

}  // namespace hx::test
