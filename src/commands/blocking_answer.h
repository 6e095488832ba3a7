#pragma once
// Answering an async command from the runtime's blocking pool.

#include <exception>
#include <string>
#include <utility>

#include "commands/invocation.h"
#include "core/runtime.h"

namespace hx::commands {

// Runs `work` (returning a Reply) on the blocking pool and answers its reply.
// Work that ends by an exception has not completed: the call fails with
// "Task join error: " and the exception's text.
//
// Unlike CommandTable::add_blocking, the handler reads its arguments (and
// answers their errors) before the work is queued.
template <class F>
void answer_from_blocking_pool(Responder responder, F work) {
  Runtime::global().spawn_blocking([responder = std::move(responder), work = std::move(work)]() mutable {
    try {
      responder.answer(work());
    } catch (const std::exception& e) { responder.error(std::string("Task join error: ") + e.what()); } catch (...) {
      responder.error("Task join error: task failed");
    }
  });
}

}  // namespace hx::commands
