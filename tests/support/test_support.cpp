/*
 * Gives tests throwaway folders, environment variables that are put back, and child processes
 * whose output ends up in strings. The fake home combines the first two: its folder is made before
 * the variables that point into it and is removed after they are restored. Both process runners
 * look the program up in PATH and pass on the current environment, so overrides in force reach the
 * child. One merges the output through a pipe; the other keeps the streams apart in files.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace hx::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // create_directory returns false for a name that already exists, so a collision just draws
  // another name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / fmt::format("halvex-test-{:08x}{:08x}", rd(), rd());
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away access to its folder; without the owner bits its entries could not
  // be removed. Errors go to `ec` because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer from getenv. A variable that was not
  // set stays nullopt, so the destructor unsets it instead of leaving it empty.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FakeHome::FakeHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_ / ".local/share").string()),
      config_("XDG_CONFIG_HOME", (dir_ / ".config").string()),
      docs_("XDG_DOCUMENTS_DIR", (dir_ / "Documents").string()),
      runtime_("XDG_RUNTIME_DIR", (dir_ / "run").string()) {
  fs::create_directories(dir_ / ".local/share");
  fs::create_directories(dir_ / ".config");
  fs::create_directories(dir_ / "Documents");
  fs::create_directories(dir_ / "run");
  // `replace` drops the group and other bits the umask left: a runtime folder has to be private to
  // its user.
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
}

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  // A program that reads its input meets the end at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    result.output = fmt::format("could not start {}", argv.empty() ? "" : argv[0]);
    return result;
  }
  // Drained before waitpid, since a child blocked on a full pipe would never exit. The loop ends
  // because the parent has closed its own write end.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
  ProcessResult result;
  // With files instead of pipes, neither large input nor two output streams can block parent and
  // child on each other.
  TempDir io;
  const fs::path in = io / "stdin", out = io / "stdout", err = io / "stderr";
  write_file(in, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = fmt::format("could not start {}", argv.empty() ? "" : argv[0]);
    return result;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // For a file that did not open this inserts nothing, which gives the empty string.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

}  // namespace hx::test
