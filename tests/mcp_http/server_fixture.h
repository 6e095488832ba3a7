#pragma once
// A running local server on a free loopback port with a small route table of
// its own (one tool, "echo"), recording the notices posted to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// A TCP connection of the test's own to 127.0.0.1:`port`, from `from`
// (a loopback address) and `from_port` (0: any); -1 when it cannot be made.
inline int raw_connect(std::uint16_t port, const char* from = "127.0.0.1", std::uint16_t from_port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(from_port);
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return ntohs(local.sin_port);
}

struct RawAnswer {
  std::string bytes;   // everything the server sent
  bool ended = false;  // the server ended the connection
  // The number of answers among the bytes (status lines).
  std::size_t answers() const {
    std::size_t n = 0;
    for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1))
      if (at == 0 || bytes[at - 1] == '\n') ++n;
    return n;
  }
};

// Sends `out` on `fd` (from a thread of its own, so a server that stops
// reading cannot hold the test) and reads what comes back: until the server
// ends the connection, or, with `until` given, until the bytes hold it, or
// until `limit` has passed.
inline RawAnswer raw_exchange(int fd, const std::string& out, std::string_view until = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  std::thread sender([&] {
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  RawAnswer got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!got.ended && std::chrono::steady_clock::now() < deadline &&
         (until.empty() || got.bytes.find(until) == std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      got.ended = true;
    else
      got.bytes.append(buf, static_cast<std::size_t>(n));
  }
  sender.join();
  return got;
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
