#pragma once
// Calling the program's commands from a test, the way the page does.

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/table.h"

namespace hx::commands::test {

// Routes one keyed call through the program's command table and waits for
// its reply ("<no answer>" after 20 seconds).
inline Reply call(const std::string& command, json::Json args) {
  static const Router router(command_table());
  std::promise<Reply> promise;
  auto future = promise.get_future();
  Invocation inv;
  inv.command = command;
  inv.body = std::move(args);
  inv.responder = Responder([&promise](Reply r) { promise.set_value(std::move(r)); });
  EXPECT_TRUE(router.route(std::move(inv)));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("<no answer>");
  return future.get();
}

}  // namespace hx::commands::test
