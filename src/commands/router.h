#pragma once
// Routing one invocation to its command.
//
// Sync commands run inside the call and are answered before it returns.
// Async commands become one task on the runtime, which reads the arguments,
// runs the handler and answers; the call returns at once. An unknown name is
// not handled: the invocation is released unanswered and the caller answers
// it with `command_not_found`.
//
// A raw body still unread (`RawBody::pending`) is read once, just before its
// handler: for a blocking command on the pool thread that runs the handler
// (a command added with add_blocking_streamed reads it there itself), for
// sync and async commands inside the call, on the caller's thread. A
// reader that fails answers "Could not read the request body: <reason>" and
// the handler does not run; a body of a call that is never handled is
// dropped unread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "commands/context.h"
#include "commands/invocation.h"
#include "commands/table.h"

namespace hx::commands {

// True (handled) for every known name, whatever the outcome; false for an
// unknown name.
bool route_command(const CommandTable& table, const Context& context, Invocation invocation);

// "Command <name> not found"
std::string command_not_found(std::string_view name);

// The command table together with the managed states, which the application
// registers as it starts (the setup step adds some after the router exists).
class Router {
 public:
  explicit Router(CommandTable table, Context context = {});

  bool route(Invocation invocation) const;

  void set_app(AppHandle app);
  void manage(std::shared_ptr<storage::Database> db) { store(&Context::db, std::move(db)); }
  void manage(std::shared_ptr<video::NativeJobRegistry> jobs) { store(&Context::jobs, std::move(jobs)); }
  void manage(std::shared_ptr<transcription::ParakeetService> service) { store(&Context::service, std::move(service)); }
  void manage(std::shared_ptr<infra::update::PendingUpdate> pending_update) {
    store(&Context::pending_update, std::move(pending_update));
  }
  void manage(std::shared_ptr<mcp::McpHttpServerHandle> mcp_http) { store(&Context::mcp_http, std::move(mcp_http)); }

  Context context() const;
  const CommandTable& table() const { return table_; }

 private:
  // Sets one managed state under the lock.
  template <class T>
  void store(std::shared_ptr<T> Context::*slot, std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    context_.*slot = std::move(state);
  }

  CommandTable table_;
  mutable std::mutex mutex_;
  Context context_;
};

}  // namespace hx::commands
