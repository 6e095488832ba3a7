#include "core/runtime.h"

#include <algorithm>
#include <exception>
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

struct RuntimeThreads {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  explicit RuntimeThreads(asio::io_context& io) : guard(asio::make_work_guard(io)) {}
};

Runtime& Runtime::global() {
  static Runtime* runtime = [] {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    return new Runtime(cores, std::max(8u, cores * 2));
  }();
  return *runtime;
}

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : blocking_(std::max(1u, blocking_threads)), threads_(std::make_unique<RuntimeThreads>(io_)) {
  for (unsigned i = 0; i < std::max(1u, task_threads); ++i) {
    threads_->threads.emplace_back([this] {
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
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!threads_) return;
  threads_->guard.reset();
  io_.stop();
  for (auto& t : threads_->threads) {
    if (t.joinable()) t.join();
  }
  threads_.reset();
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(io_, [task = std::move(task)]() mutable { run_guarded(task); });
}

void Runtime::spawn_blocking(std::function<void()> work) {
  asio::post(blocking_, [work = std::move(work)]() mutable { run_guarded(work); });
}

}  // namespace hx
