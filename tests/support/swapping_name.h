#pragma once
// A file name that keeps turning into a FIFO and back: a thread swaps the
// regular file at `name` with a FIFO beside it (one atomic exchange at a
// time) until stopped, so that code which looks at the name and then opens
// it meets the FIFO between the two. `release()` opens the FIFO's other end
// under both names, which frees a reader stuck in open(), so that a failing
// run ends instead of hanging.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace hx::test {

// Opens the other end of the FIFO at `fifo` (if one is there), which frees a
// reader stuck in open().
inline void release_fifo(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Calls `ask` once while `fifo` is a FIFO nobody writes to; false when the
// call was still waiting after `limit`. A waiting call is then released by
// opening the FIFO's other end, as often as it takes, so a failing run ends
// instead of hanging.
inline bool answers_before(const std::filesystem::path& fifo, std::chrono::milliseconds limit,
                           const std::function<void()>& ask) {
  auto call = std::async(std::launch::async, ask);
  if (call.wait_for(limit) == std::future_status::ready) return true;
  while (call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) release_fifo(fifo);
  return false;
}

class SwappingName {
 public:
  explicit SwappingName(std::filesystem::path name) : name_(std::move(name)), other_(name_.string() + ".fifo") {
    ok_ = ::mkfifo(other_.c_str(), 0600) == 0;
    if (ok_)
      thread_ = std::thread([this] {
        while (!stop_.load(std::memory_order_relaxed))
          if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      });
  }
  ~SwappingName() { stop(); }
  SwappingName(const SwappingName&) = delete;
  SwappingName& operator=(const SwappingName&) = delete;

  bool started() const { return ok_; }
  long swaps() const { return swaps_.load(); }

  // Ends the swapping and leaves the regular file at its name again.
  void stop() {
    if (stop_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    struct stat st {};
    if (::lstat(name_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
    ::unlink(other_.c_str());
  }

  // Calls `ask` up to `times` times while the name swaps; false when a call
  // was still waiting after `patience` (it is then released, and no more
  // calls are made). Work heavier than an open (a decode) asks for more
  // patience on a busy machine.
  bool answers_at_once(int times, const std::function<void()>& ask,
                       std::chrono::milliseconds patience = std::chrono::seconds(1)) {
    std::atomic<int> done{0};
    std::atomic<bool> stuck{false};
    auto all = std::async(std::launch::async, [&] {
      for (int i = 0; i < times && !stuck; ++i, ++done) ask();
    });
    int seen = -1;
    auto moved = std::chrono::steady_clock::now();
    while (all.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      const auto now = std::chrono::steady_clock::now();
      if (done.load() != seen) {
        seen = done.load();
        moved = now;
      } else if (now - moved > patience) {
        stuck = true;
        release();
      }
    }
    return !stuck;
  }

  void release() const {
    for (const auto& p : {name_, other_}) release_fifo(p);
  }

  const std::filesystem::path& fifo() const { return other_; }

 private:
  std::filesystem::path name_, other_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace hx::test
