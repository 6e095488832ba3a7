#pragma once
// Calling the program's commands from a test, the way the page does: one
// invocation through a router, waiting for its reply.

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/table.h"

namespace hx::test {

// Routes `inv` (its responder is replaced) and waits for the reply;
// "<no answer>" after `wait`.
inline commands::Reply route_and_wait(const commands::Router& router, commands::Invocation inv,
                                      std::chrono::seconds wait = std::chrono::seconds(20)) {
  std::promise<commands::Reply> promise;
  auto future = promise.get_future();
  const std::string command = inv.command;
  inv.responder = commands::Responder([&promise](commands::Reply r) { promise.set_value(std::move(r)); });
  EXPECT_TRUE(router.route(std::move(inv))) << command;
  if (future.wait_for(wait) != std::future_status::ready) return fail("<no answer>");
  return future.get();
}

// Routes one keyed call through the program's command table, with no
// managed states, and waits for its reply.
inline commands::Reply call_command(const std::string& command, json::Json args) {
  static const commands::Router router(commands::command_table());
  commands::Invocation inv;
  inv.command = command;
  inv.body = std::move(args);
  return route_and_wait(router, std::move(inv));
}

}  // namespace hx::test
