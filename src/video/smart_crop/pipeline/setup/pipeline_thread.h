#pragma once
// A thread of the analysis pipeline whose body returns a value. Joining
// waits without a time limit and gives the value, or none when the body
// ended abnormally (threw). A handle that is never joined lets its thread run
// on to its end.

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/result.h"

namespace hx::video {

// Starts a system thread on a body, throwing std::system_error when the
// system cannot (as std::thread's constructor does). Empty means std::thread.
using ThreadLauncher = std::function<std::thread(std::move_only_function<void()>)>;

template <class T>
class PipelineThread {
 public:
  PipelineThread() = default;

  // Fails with the system's reason when no thread could be started; the body
  // is destroyed without running then.
  template <class F>
  static Result<PipelineThread> start(F&& body, const ThreadLauncher& launch = {}) {
    PipelineThread handle;
    std::packaged_task<T()> task(std::forward<F>(body));
    handle.result_ = task.get_future();
    try {
      handle.thread_ = launch ? launch(std::move(task)) : std::thread(std::move(task));
    } catch (const std::system_error& e) { return fail(e.what()); }
    return handle;
  }

  PipelineThread(PipelineThread&&) noexcept = default;
  PipelineThread& operator=(PipelineThread&& other) noexcept {
    if (this != &other) {
      let_go();
      thread_ = std::move(other.thread_);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  ~PipelineThread() { let_go(); }

  bool joinable() const { return thread_.joinable(); }

  std::optional<T> join() {
    if (!thread_.joinable()) return std::nullopt;
    thread_.join();
    try {
      return std::optional<T>(result_.get());
    } catch (...) { return std::nullopt; }
  }

 private:
  void let_go() {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread thread_;
  std::future<T> result_;
};

}  // namespace hx::video
