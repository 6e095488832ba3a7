#pragma once
// A running local server on a free loopback port with a small route table of
// its own (one tool, "echo"), recording the notices posted to it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "http_client.h"
#include "mcp/http/local_server.h"
#include "support/test_support.h"

namespace hx::test {

inline std::shared_ptr<const mcp::ToolRouter> echo_router() {
  auto router = std::make_shared<mcp::ToolRouter>();
  mcp::ToolDefinition echo;
  echo.name = "echo";
  echo.description = "Answers its arguments.";
  echo.input_schema = std::make_shared<const json::Ordered>(json::Ordered{{"type", "object"}});
  router->add(std::move(echo), [](const json::Json& arguments, const mcp::RequestContext&) -> mcp::ToolOutcome {
    return mcp::ToolResult{json::dump(arguments), false};
  });
  return router;
}

class ServerFixture : public ::testing::Test {
 protected:
  void start(mcp::McpEndpointOptions options = {}) {
    mcp::LocalHttpServerConfig config;
    config.port = 0;
    config.endpoint = std::move(options);
    config.new_session_server = [this] {
      ++sessions_made_;
      return echo_router();
    };
    config.exports_changed = [this](trovel::TrovelExportsChangedEvent event) {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::move(event));
    };
    auto handle = mcp::start_local_http_server(std::move(config));
    ASSERT_TRUE(handle) << handle.error().text;
    handle_ = std::make_unique<mcp::McpHttpServerHandle>(std::move(*handle));
  }

  void SetUp() override { start(); }
  void TearDown() override {
    if (handle_) handle_->shutdown();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", handle_->port, path); }

  HttpAnswer post_mcp(const std::string& body, std::vector<std::string> headers = {},
                      std::string_view path = "/mcp") const {
    headers.push_back("Content-Type: application/json");
    bool has_accept = false;
    for (const auto& h : headers) has_accept = has_accept || h.starts_with("Accept:");
    if (!has_accept) headers.push_back("Accept: application/json, text/event-stream");
    return http({.method = "POST", .url = url(path), .headers = headers, .body = body});
  }

  static std::string initialize_body(std::string_view version = "2025-06-18") {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}}}})",
        version);
  }

  // Opens a session and answers its id.
  std::string open_session() const {
    auto answer = post_mcp(initialize_body());
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto id = answer.header("mcp-session-id");
    EXPECT_TRUE(id);
    return id.value_or("");
  }

  std::vector<trovel::TrovelExportsChangedEvent> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  FakeHome home_;
  std::unique_ptr<mcp::McpHttpServerHandle> handle_;
  std::atomic<int> sessions_made_{0};
  mutable std::mutex mutex_;
  std::vector<trovel::TrovelExportsChangedEvent> notices_;
};

}  // namespace hx::test
