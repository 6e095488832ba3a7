/*
 * Keeps the commands by name and gives handlers their view of a call. Each add function fills the
 * one handler slot that its kind uses and leaves the other empty, so the kind must be checked
 * before a handler is run.
 */
#include "commands/table.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace hx::commands {

// Members are initialised in declaration order, so `invocation_` must stay declared before
// `args_`, which reads through it. The invocation must not be null.
Call::Call(std::shared_ptr<const Invocation> invocation, Context context)
    : invocation_(std::move(invocation)),
      context_(std::move(context)),
      args_(invocation_->command, invocation_->args()) {}

std::string Call::not_managed(std::string_view key) const {
  return fmt::format("state `{}` is not managed for command `{}`", key, invocation_->command);
}

void CommandTable::add(std::string name, Command command) {
  // On a duplicate, try_emplace keeps the first entry and `it` points to it, which is where the
  // printed name comes from.
  auto [it, inserted] = commands_.try_emplace(std::move(name), std::move(command));
  if (!inserted) {
    std::fprintf(stderr, "command %s is registered twice\n", it->first.c_str());
    std::abort();
  }
}

void CommandTable::add_sync(std::string name, ReplyHandler handler) {
  add(std::move(name), Command{CommandKind::Sync, std::move(handler), {}});
}

void CommandTable::add_async(std::string name, AsyncHandler handler) {
  add(std::move(name), Command{CommandKind::Async, {}, std::move(handler)});
}

void CommandTable::add_blocking(std::string name, ReplyHandler handler) {
  add(std::move(name), Command{CommandKind::Blocking, std::move(handler), {}});
}

void CommandTable::add_blocking_streamed(std::string name, ReplyHandler handler) {
  add(std::move(name), Command{CommandKind::Blocking, std::move(handler), {}, true});
}

const Command* CommandTable::find(std::string_view name) const {
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  // Map order makes the list sorted by the bytes of the names.
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

}  // namespace hx::commands
