#pragma once
// A thread of the analysis pipeline whose body returns a value. Joining
// waits without a time limit and gives the value, or none when the body
// ended abnormally (threw). A handle that is never joined lets its thread run
// on to its end.

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>

namespace hx::video {

template <class T>
class PipelineThread {
 public:
  PipelineThread() = default;

  template <class F>
  static PipelineThread start(F&& body) {
    PipelineThread handle;
    std::packaged_task<T()> task(std::forward<F>(body));
    handle.result_ = task.get_future();
    handle.thread_ = std::thread(std::move(task));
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
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  void let_go() {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread thread_;
  std::future<T> result_;
};

}  // namespace hx::video
