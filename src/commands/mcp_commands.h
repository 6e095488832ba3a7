#pragma once
// What the web interface's MCP set-up page shows: the tools catalog and the
// path of the console MCP program an agent can start.

#include <filesystem>
#include <optional>

#include "commands/table.h"
#include "core/result.h"

namespace hx::commands {

inline constexpr std::string_view kMcpProgramFileName = "halvex-mcp";

// The console program beside `program` (the running program file), when an
// entry of that name exists there; otherwise the not-found text.
Result<std::string> mcp_program_path_beside(const std::optional<std::filesystem::path>& program);

void register_mcp_commands(CommandTable& table);

}  // namespace hx::commands
