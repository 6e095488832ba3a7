#pragma once
// halvex-mcp: the console MCP server. It finds the database the desktop
// program uses (or the one HALVEX_DB_PATH names), opens it with a pool of at
// most two connections, and serves the MCP tools over standard input and
// output until the client closes its side.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "mcp/protocol/stdio_transport.h"

namespace hx::mcp {

// The process entry: serves standard input and output and returns the exit
// status (0 after a served session, 1 with "Error: …" on standard error).
int run_console_server();

}  // namespace hx::mcp
