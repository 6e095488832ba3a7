/*
 * Runs tasks on two sets of threads: task threads that share one event loop, and a bounded pool
 * for work that may block. Work from either spawn call is wrapped so that an exception ends in the
 * log and not in the thread that ran it. Task threads start together through a once-flag, which
 * shutdown also uses up, so a start and a shutdown cannot overlap. Shutdown ends the event loop
 * and its threads first, then the blocking pool.
 */
#include "core/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "core/log.h"

namespace hx {

namespace {
constexpr std::string_view kTarget = "app_lib::runtime";

template <class F>
void run_guarded(F& f) {
  try {
    f();
  } catch (const std::exception& e) { log::error(kTarget, "task failed: {}", e.what()); } catch (...) {
    log::error(kTarget, "task failed with an unknown exception");
  }
}
}  // namespace

// Threads for blocking work, started one at a time as work arrives while
// every running thread is busy, up to the bound; an idle thread waits for the
// next piece of work.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads) : max_threads_(max_threads) {}

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
    // Idle threads already notified still count in idle_ until they wake, so the queue length is
    // compared with it. With one idle thread, a first post notifies it (1 > 1 is false) and a
    // second starts a thread (2 > 1).
    if (queue_.size() > idle_ && threads_.size() < max_threads_)
      threads_.emplace_back([this] { run(); });
    else
      ready_.notify_one();
  }

  // Work not yet started is dropped; work running finishes.
  void stop_and_join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
      // Taken out so the joins happen without the lock, which each thread needs to see stopping_
      // and leave.
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // its captures go before the thread counts as idle
      lock.lock();
    }
  }

  const unsigned max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

struct RuntimeThreads {
  // Keeps io_.run() from returning while no handler is queued.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  explicit RuntimeThreads(asio::io_context& io) : guard(asio::make_work_guard(io)) {}
};

Runtime& Runtime::global() {
  // Never deleted, so no destructor joins threads during static destruction.
  static Runtime* runtime = [] {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    return new Runtime(cores, std::max(8u, cores * 2));
  }();
  return *runtime;
}

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : task_threads_(std::max(1u, task_threads)),
      blocking_(std::make_unique<BlockingPool>(std::max(1u, blocking_threads))),
      threads_(std::make_unique<RuntimeThreads>(io_)) {}

void Runtime::start_task_threads() {
  std::call_once(task_threads_started_, [this] {
    if (!threads_) return;  // shut down before any task
    for (unsigned i = 0; i < task_threads_; ++i) {
      threads_->threads.emplace_back([this] {
        // An exception from a handler leaves run(), so the thread logs it and enters run() again;
        // a normal return means the loop has ended.
        for (;;) {
          try {
            io_.run();
            return;
          } catch (const std::exception& e) { log::error(kTarget, "task failed: {}", e.what()); } catch (...) {
            log::error(kTarget, "task failed with an unknown exception");
          }
        }
      });
    }
  });
}

Runtime::~Runtime() { shutdown(); }

// Must not be called from a pool thread, which would then join itself. Handlers still queued in
// io_ do not run, nor do continuations that blocking work posts afterwards. A second call in
// sequence returns at the null threads_.
void Runtime::shutdown() {
  // No task thread starts from here on; one starting now finishes first.
  std::call_once(task_threads_started_, [] {});
  if (!threads_) return;
  threads_->guard.reset();
  io_.stop();
  for (auto& t : threads_->threads) {
    if (t.joinable()) t.join();
  }
  threads_.reset();
  blocking_->stop_and_join();
}

void Runtime::spawn(std::function<void()> task) {
  start_task_threads();
  asio::post(io_, [task = std::move(task)]() mutable { run_guarded(task); });
}

void Runtime::spawn_blocking(std::function<void()> work) {
  // BlockingPool::run catches nothing, so an exception escaping here would terminate the process.
  blocking_->post([work = std::move(work)]() mutable { run_guarded(work); });
}

}  // namespace hx
