#pragma once
// The desktop program's one HTTP server on 127.0.0.1: the MCP endpoint under
// /mcp, the route on which halvex-mcp reports changed exports, and the
// studio-import routes through which the web editor fetches hand-off files.
//
// Routes (paths matched exactly on the target as sent; an exact route wins
// over the /mcp prefix):
//   GET, OPTIONS  /studio-import/health
//   GET, OPTIONS  /studio-import/{project_id}/{file}
//   POST          /mcp/internal/exports-changed
//   any           /mcp, /mcp/ and every path below /mcp/
// Other paths answer 404; a known path with another method 405. GET routes
// answer HEAD too. No route serves byte ranges.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/cancel.h"
#include "core/result.h"
#include "mcp/http/streamable_http.h"
#include "trovel/exports_notify/exports_changed.h"

namespace hx::mcp {

inline constexpr std::string_view kHttpServerLogTarget = "app_lib::mcp::http_server";
inline constexpr std::string_view kExportsChangedPath = "/mcp/internal/exports-changed";

// Largest request body the server reads at all, and the notice route's own bound.
inline constexpr std::size_t kMaxRequestBody = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxNoticeBody = 64 * 1024;

struct LocalHttpServerConfig {
  // 0 binds a free port, which the handle then reports.
  std::uint16_t port = 0;
  SessionServerFactory new_session_server;
  // Receives each notice posted to the notice route.
  std::function<void(trovel::TrovelExportsChangedEvent)> exports_changed;
  McpEndpointOptions endpoint;  // allowed_hosts is filled from the bound port
  std::size_t max_connection_threads = 128;
};

class LocalHttpServer;

// What a successful start gives: the endpoint's address, the bound port and
// the token that stops the server.
struct McpHttpServerHandle {
  std::string url;  // http://127.0.0.1:<port>/mcp
  CancelFlag shutdown_token;
  std::uint16_t port = 0;
  std::shared_ptr<LocalHttpServer> server;

  // Cancels the token: ends every MCP session, stops accepting, lets open
  // connections finish and waits for the serving thread. Safe to call twice.
  void shutdown() const;

  // GET streams open now.
  std::size_t open_event_streams() const;
};

// Binds 127.0.0.1 and the port and serves on a thread of its own. Fails with
// "MCP HTTP bind failed on 127.0.0.1:<port>: <system text>".
Result<McpHttpServerHandle> start_local_http_server(LocalHttpServerConfig config);

}  // namespace hx::mcp
