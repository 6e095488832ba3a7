#pragma once
// The command table: every command the page may call, by exact name, with
// its kind (sync, blocking or async) and its handler.
//
// A handler reads its arguments from the Call in the order it declares
// them, payload keys with `call.args()` and managed states with `call.db()`,
// `call.jobs()` …; the first that cannot be read ends the handler with its
// error text, which is the call's answer:
//
//   Reply get_thing(const Call& call) {
//     auto id = HX_TRY(call.args().req<std::string>("id"));
//     auto db = HX_TRY(call.db());
//     …
//     return json::Json(result);          // or Answer::bytes(…), or Answer{} for null
//   }

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"
#include "commands/invocation.h"
#include "core/json.h"
#include "core/result.h"

namespace hx::commands {

// A handler's view of one call: the invocation it serves and the context.
// Copies are cheap and share the invocation.
class Call {
 public:
  Call(std::shared_ptr<const Invocation> invocation, Context context);

  const std::string& command() const { return invocation_->command; }
  // The keyed arguments, read with the router's texts (a raw body fails every key).
  const json::ArgReader& args() const { return args_; }
  // The raw body, or null when the call carried keyed arguments.
  const RawBody* raw() const { return invocation_->raw(); }
  const Invocation& invocation() const { return *invocation_; }

  // `app`: the application handle.
  const AppHandle& app() const { return context_.app; }
  // `webview`: the web view that made the call.
  const std::shared_ptr<platform::ScriptEvaluator>& webview() const { return invocation_->webview; }

  // The managed states; each fails with the not-managed error when the state
  // was never registered.
  Result<std::shared_ptr<storage::Database>> db() const { return managed(context_.db, "db"); }
  Result<std::shared_ptr<video::NativeJobRegistry>> jobs() const { return managed(context_.jobs, "jobs"); }
  Result<std::shared_ptr<transcription::ParakeetService>> service() const {
    return managed(context_.service, "service");
  }
  Result<std::shared_ptr<infra::update::PendingUpdate>> pending_update() const {
    return managed(context_.pending_update, "pendingUpdate");
  }

  // The local HTTP server's handle, or null when it did not start; its
  // commands answer their own texts instead of the not-managed error.
  const std::shared_ptr<mcp::McpHttpServerHandle>& mcp_http() const { return context_.mcp_http; }

  // "state `K` is not managed for command `C`"
  std::string not_managed(std::string_view key) const;

 private:
  template <class T>
  Result<std::shared_ptr<T>> managed(const std::shared_ptr<T>& state, std::string_view key) const {
    if (!state) return fail(not_managed(key));
    return state;
  }

  std::shared_ptr<const Invocation> invocation_;
  Context context_;
  json::ArgReader args_;
};

// A handler that returns its answer: a sync command's, which runs inside the
// routing call, or a blocking command's, which runs on the runtime's blocking
// pool and is answered from there.
using ReplyHandler = std::function<Reply(const Call&)>;
// An async handler runs as a task on the runtime. It answers through the
// responder, now or later from any thread; an error it returns (an argument
// that cannot be read) is answered for it.
using AsyncHandler = std::function<Status(const Call&, Responder)>;

enum class CommandKind { Sync, Async, Blocking };

struct Command {
  CommandKind kind;
  ReplyHandler reply;         // for Sync and Blocking
  AsyncHandler async;         // for Async
  bool streams_body = false;  // a blocking handler that reads its raw body itself
};

class CommandTable {
 public:
  // Each name may be added once; a second registration of a name stops the
  // program (two handlers for one name is a build mistake).
  void add_sync(std::string name, ReplyHandler handler);
  void add_async(std::string name, AsyncHandler handler);
  // An async command whose whole body is blocking work (database queries,
  // whole-file reads, chunk writes): the body is handed straight to the
  // runtime's blocking pool and its answer is sent from there.
  void add_blocking(std::string name, ReplyHandler handler);
  // A blocking command that reads a raw body still unread itself, piece by
  // piece (`call.raw()->pending.read_some`), instead of whole before it runs.
  void add_blocking_streamed(std::string name, ReplyHandler handler);

  // Exact, byte-for-byte lookup; null for an unknown name.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  void add(std::string name, Command command);
  std::map<std::string, Command, std::less<>> commands_;
};

// The program's command table: every command group's registration.
CommandTable command_table();

}  // namespace hx::commands
