/*
 * Serves the MCP tools catalog, built anew for each call, and finds the console MCP program by
 * looking in the folder of the running executable.
 */
#include "commands/mcp_commands.h"

#include <system_error>

#include "core/utf8.h"
#include "mcp/tools_catalog.h"

namespace hx::commands {
namespace {

// An unreadable link gives nullopt rather than an error, so the caller ends in the same not-found
// text as for a missing program.
std::optional<std::filesystem::path> running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

Result<std::string> mcp_program_path_beside(const std::optional<std::filesystem::path>& program) {
  const std::string not_found =
      std::string(kMcpProgramFileName) +
      " not found beside the app. In a development build, build it with `cmake --build <build folder> --target "
      "halvex-mcp` and put the program from <build folder>/src/bin/halvex-mcp beside the halvex program.";
  // A bare file name has no folder to search. Otherwise only the last part is swapped:
  // /opt/app/halvex leads to /opt/app/halvex-mcp.
  if (!program || !program->has_parent_path()) return fail(not_found);
  const std::filesystem::path candidate = program->parent_path() / kMcpProgramFileName;
  // With an error code, a failed lookup becomes the not-found answer instead of an exception.
  std::error_code ec;
  // Any entry counts, a folder as well as a file.
  const auto status = std::filesystem::status(candidate, ec);
  if (ec || !std::filesystem::exists(status)) return fail(not_found);
  return utf8::lossy(candidate.native());
}

void register_mcp_commands(CommandTable& table) {
  table.add_sync("get_halvex_mcp_tools_catalog", [](const Call&) -> Reply { return mcp::build_tools_catalog(); });
  table.add_sync("get_halvex_mcp_path", [](const Call&) -> Reply {
    auto path = HX_TRY(mcp_program_path_beside(running_program()));
    return json::Json(std::move(path));
  });
}

}  // namespace hx::commands
