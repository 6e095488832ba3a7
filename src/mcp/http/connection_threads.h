#pragma once
// The threads that serve the local HTTP server's connections. The server
// library gives each open connection one thread for as long as it lasts, so
// an open event stream holds a thread; a fixed pool of a few threads would
// let a handful of streams starve every POST. This queue starts a new thread
// whenever a connection arrives and none is idle, up to a bound, and keeps
// the threads until shutdown.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace hx::mcp {

class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max_threads);
  ~ConnectionThreads() override;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then joins every thread.
  void shutdown() override;

  std::size_t thread_count() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace hx::mcp
