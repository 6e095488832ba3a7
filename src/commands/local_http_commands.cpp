/*
 * Answers the page's two questions about the local HTTP server from the handle carried in the
 * call's context, and fails with a text specific to each question when that handle is null.
 */
#include "commands/local_http_commands.h"

#include "mcp/http/local_server.h"

namespace hx::commands {
namespace {

Reply get_halvex_mcp_http_url(const Call& call) {
  const auto& handle = call.mcp_http();
  if (!handle) return fail(std::string(kMcpHttpUnavailableText));
  return json::Json(handle->url);
}

Reply get_halvex_local_http_port(const Call& call) {
  const auto& handle = call.mcp_http();
  if (!handle) return fail(std::string(kLocalHttpPortUnavailableText));
  return json::Json(handle->port);
}

}  // namespace

void register_local_http_commands(CommandTable& table) {
  table.add_sync("get_halvex_mcp_http_url", get_halvex_mcp_http_url);
  table.add_sync("get_halvex_local_http_port", get_halvex_local_http_port);
}

}  // namespace hx::commands
