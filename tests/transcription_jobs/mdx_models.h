/*
 * Runs the Python generator in a child process on first use, waits for it, and gives later callers
 * the same temporary folder.
 */
#pragma once
// The vocal-isolation stand-ins of mdx_models.py, generated once per process.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace hx::test {

// The folder holding identity/ and short/; empty when generation failed.
inline const std::filesystem::path& mdx_models() {
  // A failure is remembered too: the empty path stays in the static, so later calls do not retry.
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvex-mdx-XXXXXX").string();
    // mkdtemp fills in the X's in place, so tmpl then names the created folder.
    if (!mkdtemp(tmpl.data())) return std::filesystem::path();
    std::filesystem::path d(tmpl);
    const std::string script = std::string(HALVEX_SOURCE_DIR) + "/tests/transcription_jobs/mdx_models.py";
    pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), d.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit skips the exit handlers inherited from the parent, and
      // 127 fails the status check below.
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::filesystem::path();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(mdx_models(), ec);
    });
    return d;
  }();
  return dir;
}

}  // namespace hx::test
