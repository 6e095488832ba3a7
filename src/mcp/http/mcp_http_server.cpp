#include "mcp/http/mcp_http_server.h"

#include "trovel/exports_notify/exports_relay.h"

namespace hx::mcp {

namespace {

// A new server for one MCP session: the shared database, and changed
// exports announced to the page through the application's event sink.
std::shared_ptr<McpServer> new_mcp_session_server(const std::shared_ptr<platform::EventSink>& app,
                                                  const storage::Database& db) {
  return std::make_shared<McpServer>(
      db, [app](const trovel::TrovelExportsChangedEvent& event) { trovel::emit_exports_changed(app, event); });
}

}  // namespace

Result<McpHttpServerHandle> start_mcp_http_server(std::shared_ptr<platform::EventSink> app, storage::Database db,
                                                  std::uint16_t port) {
  trovel::spawn_exports_changed_relay(app);
  LocalHttpServerConfig config;
  config.port = port;
  config.new_session_server = [app, db]() -> std::shared_ptr<const ToolRouter> {
    auto server = new_mcp_session_server(app, db);
    // The route table lives as long as the session keeps its server.
    return std::shared_ptr<const ToolRouter>(server, &server->router());
  };
  config.exports_changed = [](trovel::TrovelExportsChangedEvent event) {
    trovel::relay_exports_changed(std::move(event));
  };
  return start_local_http_server(std::move(config));
}

}  // namespace hx::mcp
