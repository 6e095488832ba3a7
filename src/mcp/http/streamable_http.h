#pragma once
// MCP's streamable HTTP transport at /mcp: POST carries one JSON-RPC message
// and is answered with application/json or, for a client that accepts only
// event streams, with a one-event text/event-stream; GET opens the session's
// event stream (keep-alive comments, nothing else, since this server sends
// no requests of its own); DELETE ends a session.
//
// Sessions are stateful: an `initialize` without a session id opens one and
// its answer carries `Mcp-Session-Id`; every other message must carry a known
// id (400 without one, 404 for an unknown or ended one). Each session gets
// its own server from the factory. Every request is checked first: the Host
// header against the allowed values, then the Origin header, which must be
// a loopback origin when present (403 otherwise).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "mcp/protocol/request_handler.h"

namespace hx::mcp {

inline constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";

// The route table one session talks to, kept alive with whatever owns it.
using SessionServerFactory = std::function<std::shared_ptr<const ToolRouter>()>;

struct McpEndpointOptions {
  std::vector<std::string> allowed_hosts;
  // Comment lines on open event streams, and the reconnect delay they announce.
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds reconnect{3000};
  // Beyond this many sessions the one used least recently is ended.
  std::size_t max_sessions = 1024;
  // Open GET streams at once; each holds a connection thread.
  std::size_t max_event_streams = 32;
  HandlerOptions handler{.log_warnings = true};
};

class McpHttpEndpoint {
 public:
  McpHttpEndpoint(SessionServerFactory factory, McpEndpointOptions options);
  ~McpHttpEndpoint();

  // Serves one request whose path is /mcp, /mcp/ or below.
  void handle(const httplib::Request& request, httplib::Response& response);

  // Ends every session and event stream and refuses new sessions.
  void close();

  std::size_t session_count() const;
  std::size_t open_event_streams() const { return open_streams_.load(); }

 private:
  struct HttpSession;

  void post(const httplib::Request& request, httplib::Response& response);
  void get(const httplib::Request& request, httplib::Response& response);
  void remove(const httplib::Request& request, httplib::Response& response);

  // The session named by the request's header, or the refusal written to the answer.
  std::shared_ptr<HttpSession> session_of(const httplib::Request& request, httplib::Response& response);
  std::shared_ptr<HttpSession> open_session();
  void end_session(const std::shared_ptr<HttpSession>& session);

  SessionServerFactory factory_;
  McpEndpointOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions_;
  bool closed_ = false;
  std::atomic<std::size_t> open_streams_{0};
  std::atomic<std::uint64_t> clock_{0};
};

}  // namespace hx::mcp
