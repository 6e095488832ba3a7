/*
 * Answers a single request from its method name, the session and the router. An initialize request
 * is handled first and leaves its params in the session. Other requests pass the checks on their
 * _meta member, then a protocol version is settled, from the request itself or else from the
 * stored initialize params, and that version shapes some of the answers. Tool calls are looked up
 * in the router and their outcome is wrapped as text content. The stored params are guarded by a
 * lock.
 */
#include "mcp/protocol/request_handler.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"

namespace hx::mcp {
namespace {

constexpr std::string_view kLogTarget = "app_lib::mcp::server";

// The error's message is the bare method name.
RpcError method_not_found(std::string_view method) { return RpcError{kMethodNotFound, std::string(method), {}}; }

Json meta_of(const Json& params) {
  if (!params.is_object()) return Json(nullptr);
  auto it = params.find("_meta");
  if (it == params.end() || !it->is_object()) return Json(nullptr);
  return *it;
}

// A version that is not a string counts as absent here, so it is not refused as unsupported;
// missing_negotiation_members reports it where negotiation members are required.
std::optional<std::string> own_version(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(kMetaProtocolVersion);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_known(std::string_view v) {
  const auto& known = known_protocol_versions();
  return std::find(known.begin(), known.end(), v) != known.end();
}

Ordered versions_array() {
  Ordered a = Ordered::array();
  for (const auto& v : known_protocol_versions()) a.push_back(v);
  return a;
}

Ordered capabilities() {
  Ordered caps;
  caps["tools"] = Ordered::object();
  return caps;
}

Ordered server_identity() {
  Ordered info;
  info["name"] = std::string(kServerName);
  info["version"] = std::string(kServerVersion);
  return info;
}

}  // namespace

const std::vector<std::string>& known_protocol_versions() {
  // Built once on first use, so the returned reference stays valid between calls.
  static const std::vector<std::string> versions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                    "2026-07-28"};
  return versions;
}

std::string_view instructions_text() {
  return "Halvex MCP (local SQLite, no login). Clip picking: list_projects \u2192 get_project_transcript \u2192 "
         "patch_ai_clips (word indices). Export metadata: list_exports \u2192 get_export_details \u2192 "
         "patch_export_social_metadata (fill_missing default). In Cursor prefer stdio transport (not HTTP URL) to "
         "avoid OAuth.";
}

namespace {

// The requested version when it is known, else the server default.
std::string negotiate_protocol_version(std::string_view requested, std::string_view server_default) {
  return is_known(requested) ? std::string(requested) : std::string(server_default);
}

}  // namespace

// Dates written year first sort by bytes as they do by time: "2025-11-25" and "2026-07-28" first
// differ at '5' and '6', which gives -1.
int compare_protocol_versions(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort above ASCII whether or not plain char is
    // signed.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

// True for a JSON object that is a valid set of client capabilities.
bool is_valid_client_capabilities(const Json& value) {
  if (!value.is_object()) return false;
  // Each capability the protocol defines is an object when present.
  for (const char* key : {"experimental", "roots", "sampling", "elicitation", "tasks", "extensions"}) {
    auto it = value.find(key);
    // Null passes like an absent capability, and keys outside the list are not looked at.
    if (it != value.end() && !it->is_null() && !it->is_object()) return false;
  }
  return true;
}

// {protocolVersion, capabilities, serverInfo, instructions}
Ordered server_info() {
  Ordered info;
  // Sets the default and fixes the member's place at the front; an initialize answer later
  // overwrites the value without moving it.
  info["protocolVersion"] = std::string(kDefaultProtocolVersion);
  info["capabilities"] = capabilities();
  info["serverInfo"] = server_identity();
  info["instructions"] = std::string(instructions_text());
  return info;
}

}  // namespace

// A repeated initialize replaces the earlier params, whatever their shape; requested_version()
// checks the shape when it reads them.
void Session::store_initialize_params(Json params) {
  std::unique_lock lock(mutex_);
  initialize_params_ = std::move(params);
}

// Returns a copy, so the caller holds nothing that a later store could change once the lock is
// released.
std::optional<Json> Session::initialize_params() const {
  std::shared_lock lock(mutex_);
  return initialize_params_;
}

std::optional<std::string> Session::requested_version() const {
  std::shared_lock lock(mutex_);
  if (!initialize_params_ || !initialize_params_->is_object()) return std::nullopt;
  auto it = initialize_params_->find("protocolVersion");
  if (it == initialize_params_->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Ordered ToolDefinition::to_json() const {
  Ordered out;
  out["name"] = name;
  out["description"] = description;
  // A tool without a schema is listed with an empty object, so the member is present either way.
  out["inputSchema"] = input_schema ? *input_schema : Ordered::object();
  return out;
}

void ToolRouter::add(ToolDefinition definition, ToolCall call) {
  // The name is copied out first because the definition that holds it is moved into the same call.
  std::string name = definition.name;
  routes_.insert_or_assign(std::move(name), std::make_pair(std::move(definition), std::move(call)));
}

// The pointer leads into the map. Adding other names does not move the entry, but adding the same
// name again overwrites what it points to.
const std::pair<ToolDefinition, ToolCall>* ToolRouter::find(std::string_view name) const {
  auto it = routes_.find(std::string(name));
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<ToolDefinition> ToolRouter::list_tool_definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(routes_.size());
  for (const auto& [name, route] : routes_) out.push_back(route.first);
  // The hash map has no useful order of its own; sorting makes the tool list the same from one
  // call to the next.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> missing_negotiation_members(const Json& meta) {
  std::vector<std::string> missing;
  // contains() has to come before at(), which throws on an absent key.
  const bool has_version = meta.is_object() && meta.contains(kMetaProtocolVersion) &&
                           meta.at(std::string(kMetaProtocolVersion)).is_string();
  const bool has_caps = meta.is_object() && meta.contains(kMetaClientCapabilities) &&
                        is_valid_client_capabilities(meta.at(std::string(kMetaClientCapabilities)));
  if (!has_version) missing.emplace_back(kMetaProtocolVersion);
  if (!has_caps) missing.emplace_back(kMetaClientCapabilities);
  return missing;
}

namespace {

// The context handed to tool calls for a request.
RequestContext make_request_context(const Request& request, Session& session) {
  RequestContext ctx;
  ctx.id = request.id;
  ctx.meta = meta_of(request.params);
  // A plain pointer: a tool call that keeps its context must not use it after the session is gone.
  ctx.session = &session;
  return ctx;
}

}  // namespace

// The order of the steps matters: initialize skips the _meta checks, and the checks come before
// any method is chosen, so even an unknown method can be answered with a version error.
RpcAnswer handle_mcp_request(const ToolRouter& router, const Request& request, Session& session,
                             const HandlerOptions& options) {
  const Json& params = request.params;
  const std::string& method = request.method;

  // An unknown version in the initialize params is no error; the client is offered the default
  // instead.
  if (method == "initialize") {
    session.store_initialize_params(params);
    Ordered info = server_info();
    std::string requested;
    if (params.is_object()) {
      auto it = params.find("protocolVersion");
      if (it != params.end() && it->is_string()) requested = it->get<std::string>();
    }
    const std::string negotiated = negotiate_protocol_version(requested, kDefaultProtocolVersion);
    // An absent version leaves the requested text empty, which also differs from the default and
    // so is logged too.
    if (options.log_warnings && negotiated != requested) {
      log::warn(kLogTarget,
                "client requested unsupported protocol version; falling back to server default (requested: {}, "
                "server default: {})",
                requested, kDefaultProtocolVersion);
    }
    info["protocolVersion"] = negotiated;
    return info;
  }

  // Checks before every other request.
  const Json meta = meta_of(params);
  const std::optional<std::string> own = own_version(meta);
  // Runs before the comparison below, so an unknown text that sorts high, such as "9999", is
  // answered with the supported versions and not with a list of missing members.
  if (own && !is_known(*own)) {
    Ordered data;
    data["requested"] = *own;
    data["supported"] = versions_array();
    return std::unexpected(RpcError{kUnsupportedProtocolVersion, "Unsupported protocol version", std::move(data)});
  }
  // Three cases need both members. For example, a _meta naming only "2026-07-28" is refused for
  // lacking the client capabilities, while one naming only "2025-11-25" passes unless the session
  // negotiates per request.
  if (method == "server/discover" || session.per_request_negotiation() ||
      (own && compare_protocol_versions(*own, kLaterProtocolVersion) >= 0)) {
    auto missing = missing_negotiation_members(meta);
    if (!missing.empty()) {
      return std::unexpected(RpcError{
          kInvalidParams,
          fmt::format("request _meta is missing or has malformed required fields: {}", fmt::join(missing, ", ")),
          {}});
    }
  }

  // The request's own version goes before the one from initialize. With neither, the request is
  // treated as coming from an earlier version.
  std::optional<std::string> effective = own;
  if (!effective) effective = session.requested_version();
  const bool later = effective && compare_protocol_versions(*effective, kLaterProtocolVersion) >= 0;

  if (method == "ping") {
    // Ping is answered only below the later version.
    if (later) return std::unexpected(method_not_found("ping"));
    return Ordered::object();
  }
  if (method == "server/discover") {
    Ordered out;
    out["supportedVersions"] = versions_array();
    out["capabilities"] = capabilities();
    out["serverInfo"] = server_identity();
    out["instructions"] = std::string(instructions_text());
    return out;
  }
  if (method == "completion/complete") {
    Ordered out;
    out["completion"] = Ordered{{"values", Ordered::array()}};
    if (later) out["resultType"] = "complete";
    return out;
  }
  if (method == "prompts/list") return Ordered{{"prompts", Ordered::array()}};
  if (method == "resources/list") return Ordered{{"resources", Ordered::array()}};
  if (method == "resources/templates/list") return Ordered{{"resourceTemplates", Ordered::array()}};
  if (method == "tools/list") {
    Ordered tools = Ordered::array();
    for (const auto& def : router.list_tool_definitions()) tools.push_back(def.to_json());
    Ordered out;
    out["tools"] = std::move(tools);
    if (later) out["resultType"] = "complete";
    return out;
  }
  if (method == "tools/call") {
    std::string name;
    // Tools get an empty object when the arguments are absent or null; any other value is passed
    // on as it came, without a check of its type.
    Json arguments = Json::object();
    if (params.is_object()) {
      auto n = params.find("name");
      if (n != params.end() && n->is_string()) name = n->get<std::string>();
      auto a = params.find("arguments");
      if (a != params.end() && !a->is_null()) arguments = *a;
    }
    const auto* route = router.find(name);
    // Comes before the check for repeated keys, so an unknown tool is reported as such even when
    // its arguments repeat one.
    if (!route) return std::unexpected(RpcError{kInvalidParams, "tool not found", {}});
    if (request.duplicate_argument) {
      return std::unexpected(
          RpcError{kInvalidParams,
                   "failed to deserialize parameters: " + json::duplicate_field(*request.duplicate_argument),
                   {}});
    }
    RequestContext ctx = make_request_context(request, session);
    // An RpcError from the tool leaves here as a JSON-RPC error. A failure the tool reports
    // through is_error is still a result, with isError set to true.
    auto outcome = HX_TRY(route->second(arguments, ctx));
    Ordered item;
    item["type"] = "text";
    item["text"] = outcome.text;
    Ordered out;
    // array() keeps the single item wrapped in a list.
    out["content"] = Ordered::array({std::move(item)});
    out["isError"] = outcome.is_error;
    return out;
  }
  // Everything else, including the methods the server does not offer
  // (logging/setLevel, prompts/get, resources/read, subscriptions, tasks).
  return std::unexpected(method_not_found(method));
}

}  // namespace hx::mcp
