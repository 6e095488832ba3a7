#include "commands/router.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/runtime.h"

namespace hx::commands {

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// Runs `body`; when it throws, answers the call with the exception's text
// (a call that was answered already stays as it was).
void answer_guarded(const Responder& responder, const std::function<void()>& body) {
  // A handler that throws still answers its call, so the page never waits forever.
  try {
    body();
  } catch (const std::exception& e) { responder.error(e.what()); } catch (...) {
    responder.error("The command failed unexpectedly");
  }
}

// Reads a raw body that is still unread into its bytes, on the calling
// thread; our error, with the reader's reason and kind, when it fails.
Status read_pending_body(Invocation& invocation) {
  auto* raw = std::get_if<RawBody>(&invocation.body);
  if (!raw || !raw->pending) return ok();
  auto bytes = raw->pending.read();
  if (!bytes) return fail(std::move(bytes.error()));
  raw->bytes = std::move(*bytes);
  return ok();
}

// Runs a handler that returns its answer, on the calling thread, after
// reading a body still unread. The invocation (and with it a request body,
// whose buffer goes back for reuse) is released before the answer goes out,
// so a caller that sends its next chunk as soon as it is answered finds the
// buffer kept.
void answer_with(const ReplyHandler& handler, std::shared_ptr<Invocation> invocation, Context context,
                 const Responder& responder, bool streams_body = false) {
  answer_guarded(responder, [&] {
    Reply reply = [&]() -> Reply {
      if (Status read = streams_body ? ok() : read_pending_body(*invocation); !read) {
        invocation.reset();
        return fail(std::move(read.error()));
      }
      Call call(std::move(invocation), std::move(context));
      return handler(call);
    }();
    responder.answer(std::move(reply));
  });
}

}  // namespace

bool route_command(const CommandTable& table, const Context& context, Invocation invocation) {
  // An unknown name drops the invocation here, a body still unread with it.
  const Command* command = table.find(invocation.command);
  if (!command) return false;

  Responder responder = invocation.responder;
  auto shared = std::make_shared<Invocation>(std::move(invocation));
  if (command->kind == CommandKind::Sync) {
    answer_with(command->reply, std::move(shared), context, responder);
    return true;
  }
  if (command->kind == CommandKind::Blocking) {
    // One hop, straight onto the blocking pool. A body still unread is read
    // there, just before the handler (or by the handler itself, piece by
    // piece, for a command that streams its body): the thread that writes a
    // chunk out is the one that read it in, so its bytes are still in that
    // core's caches.
    Runtime::global().spawn_blocking([handler = command->reply, shared = std::move(shared), context, responder,
                                      streams = command->streams_body]() mutable {
      answer_with(handler, std::move(shared), std::move(context), responder, streams);
    });
    return true;
  }

  // An async handler's body is read here, on the caller's thread, before its
  // task is made; a body that cannot be read is answered at once.
  bool read = false;
  answer_guarded(responder, [&] {
    Status status = read_pending_body(*shared);
    if (!status) return (void)responder.answer(fail(std::move(status.error())));
    read = true;
  });
  if (!read) return true;
  Runtime::global().spawn([handler = command->async, shared = std::move(shared), context, responder]() mutable {
    answer_guarded(responder, [&] {
      Call call(std::move(shared), std::move(context));
      Status started = handler(call, responder);
      if (!started) responder.error(std::move(started.error().text));
    });
  });
  return true;
}

Router::Router(CommandTable table, Context context) : table_(std::move(table)), context_(std::move(context)) {}

bool Router::route(Invocation invocation) const { return route_command(table_, context(), std::move(invocation)); }

Context Router::context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

void Router::set_app(AppHandle app) {
  std::lock_guard lock(mutex_);
  context_.app = std::move(app);
}

}  // namespace hx::commands
