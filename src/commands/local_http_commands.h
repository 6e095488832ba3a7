#pragma once
// How agents and the web editor reach this machine: the address of the local
// HTTP server's MCP endpoint and the server's port, as its start recorded
// them. Neither checks that the server still answers.

#include "commands/table.h"

namespace hx::commands {

inline constexpr std::string_view kMcpHttpUnavailableText =
    "Local HTTP server is unavailable. Check whether another app is using the Trovel port, then restart Trovel.";
inline constexpr std::string_view kLocalHttpPortUnavailableText =
    "Local HTTP server is unavailable. Restart Trovel before opening Studio.";

// get_halvex_mcp_http_url, get_halvex_local_http_port (sync, no arguments).
void register_local_http_commands(CommandTable& table);

}  // namespace hx::commands
