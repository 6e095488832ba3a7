#pragma once
// The desktop program's start of its local HTTP server: the export-change
// relay, one McpServer per MCP session over the program's database, the
// routes of local_server.h, and the bind on 127.0.0.1.
//
//   auto handle = start_mcp_http_server(app.events, db, mcp_http_port());
//   if (!handle) log::error(…);   // the program runs on without the server

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "mcp/http/local_server.h"
#include "mcp/server.h"
#include "platform/event_sink.h"
#include "storage/database.h"

namespace hx::mcp {

// Starts the export-change relay first (it runs even when the bind fails),
// then binds and serves. Fails with the bind error text.
Result<McpHttpServerHandle> start_mcp_http_server(std::shared_ptr<platform::EventSink> app, storage::Database db,
                                                  std::uint16_t port);

}  // namespace hx::mcp
