#pragma once
// The answers that are the MCP server's own: server information, protocol
// version negotiation, the method table, and the routing of tool calls to a
// tool router. Transport-free: the HTTP and stdio transports call
// `handle_mcp_request` once per request and write what it returns.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "mcp/protocol/jsonrpc.h"

namespace hx::mcp {

inline constexpr std::string_view kServerName = "halvex";
inline constexpr std::string_view kServerVersion = "26.11.1";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";
inline constexpr std::string_view kLaterProtocolVersion = "2026-07-28";
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

// The known protocol versions, oldest first.
const std::vector<std::string>& known_protocol_versions();

// The instructions text sent with the server information.
std::string_view instructions_text();

// Byte-wise comparison over the shorter length; the shorter text is smaller on a tie.
int compare_protocol_versions(std::string_view a, std::string_view b);

// What one MCP session keeps between requests.
class Session {
 public:
  void store_initialize_params(Json params);
  std::optional<Json> initialize_params() const;
  // The version the client asked for in its last initialize, if any.
  std::optional<std::string> requested_version() const;

  void set_per_request_negotiation(bool on) { per_request_negotiation_ = on; }
  bool per_request_negotiation() const { return per_request_negotiation_; }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<Json> initialize_params_;
  bool per_request_negotiation_ = false;
};

struct RequestContext {
  RequestId id;
  Json meta;  // the request's _meta object, or null
  Session* session = nullptr;
  CancelFlag cancel;
};

// The result of one tool call: its text (JSON or an error text) and whether it is an error.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

using ToolOutcome = std::expected<ToolResult, RpcError>;
using ToolCall = std::function<ToolOutcome(const Json& arguments, const RequestContext& context)>;

struct ToolDefinition {
  std::string name;
  std::string description;
  std::shared_ptr<const Ordered> input_schema;

  // {name, description, inputSchema}
  Ordered to_json() const;
};

// The routes of one server: tool name to definition and call.
class ToolRouter {
 public:
  // A route under an existing name replaces the older one.
  void add(ToolDefinition definition, ToolCall call);
  // Exact, case-sensitive lookup.
  const std::pair<ToolDefinition, ToolCall>* find(std::string_view name) const;
  // The definitions sorted by name in ascending byte order.
  std::vector<ToolDefinition> list_tool_definitions() const;

 private:
  std::unordered_map<std::string, std::pair<ToolDefinition, ToolCall>> routes_;
};

struct HandlerOptions {
  // The desktop program logs a warning when a client asks for an unknown
  // version; the console program keeps no log.
  bool log_warnings = false;
};

// One request's answer: its result, or the JSON-RPC error.
using RpcAnswer = std::expected<Ordered, RpcError>;

// Answers one request (not a notification) of a session.
RpcAnswer handle_mcp_request(const ToolRouter& router, const Request& request, Session& session,
                             const HandlerOptions& options = {});

// The `_meta` members required for per-request negotiation that are missing or
// malformed, in order; empty when both are present and well-formed.
std::vector<std::string> missing_negotiation_members(const Json& meta);

}  // namespace hx::mcp
