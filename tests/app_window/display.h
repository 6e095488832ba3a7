#pragma once
// A virtual X display for one test: Xvfb picks a free display number itself
// (-displayfd), so tests may run side by side.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hx::test {

class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A started program whose standard output and error go to one file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `seconds` for the process to end; its exit status, or -1.
  int wait(double seconds);
  bool running();
  void kill_now();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool done_ = false;
};

// Polls `file` until `pred(contents)` holds or `seconds` pass.
template <class Pred>
bool wait_for_file(const std::filesystem::path& file, double seconds, Pred pred);

// The direct children of `pid` whose command name begins with `prefix`.
std::vector<pid_t> children_named(pid_t pid, const std::string& prefix);

}  // namespace hx::test

#include <chrono>
#include <thread>

#include "support/test_support.h"

template <class Pred>
bool hx::test::wait_for_file(const std::filesystem::path& file, double seconds, Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (pred(read_file(file))) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
