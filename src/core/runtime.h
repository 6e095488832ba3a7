#pragma once
// The process-wide asynchronous runtime: a multi-threaded task pool that runs
// asynchronous commands, servers and background tasks, and a separate pool
// for blocking work (file reads, media work, inference). A task that needs
// blocking work hands it to the blocking pool with `blocking_then` and goes on
// with the continuation, so no task thread waits. Threads start when first
// needed: the task pool's all together at the first task or use of the event
// loop, the blocking pool's one by one while every running one is busy.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace hx {

class Runtime {
 public:
  // The shared runtime, created on first use and kept for the life of the process.
  static Runtime& global();

  Runtime(unsigned task_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the task pool.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool.
  void spawn_blocking(std::function<void()> work);

  // Runs `work` on the blocking pool; the future yields its result. For callers
  // that may block (tests, plain threads), never for task-pool code.
  template <class F>
  auto blocking(F&& work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto future = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return future;
  }

  // Runs `work` on the blocking pool, then `then(result)` on the task pool.
  template <class F, class K>
  void blocking_then(F&& work, K&& then) {
    using R = std::invoke_result_t<F>;
    spawn_blocking([this, work = std::forward<F>(work), then = std::forward<K>(then)]() mutable {
      if constexpr (std::is_void_v<R>) {
        work();
        spawn([then = std::move(then)]() mutable { then(); });
      } else {
        auto result = std::make_shared<R>(work());
        spawn([then = std::move(then), result]() mutable { then(std::move(*result)); });
      }
    });
  }

  // The event loop that the task threads run: timers, sockets, strands.
  asio::io_context& io() {
    start_task_threads();
    return io_;
  }
  asio::any_io_executor executor() { return io().get_executor(); }

  // Stops both pools and joins their threads.
  void shutdown();

 private:
  void start_task_threads();

  asio::io_context io_;
  unsigned task_threads_;
  std::once_flag task_threads_started_;
  std::unique_ptr<class BlockingPool> blocking_;
  std::unique_ptr<struct RuntimeThreads> threads_;
};

}  // namespace hx
