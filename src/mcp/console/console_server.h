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

// "<application data>/com.halvex.app/trovel.sqlite3"; the base is "." when
// the application data folder cannot be found.
std::filesystem::path default_database_path();

// The database path for an environment value of HALVEX_DB_PATH: the value as
// it is when it is set, not empty and valid UTF-8; otherwise the default.
// (An empty path would make SQLite open a throw-away database, and every
// write would be lost while reporting success.)
std::filesystem::path choose_database_path(const std::optional<std::string>& env_value);

// Chooses the path, opens and migrates the database, serves one session on
// the given line streams.
Status console_server_main(LineReader& in, LineWriter& out);

// The process entry: serves standard input and output and returns the exit
// status (0 after a served session, 1 with "Error: …" on standard error).
int run_console_server();

}  // namespace hx::mcp
