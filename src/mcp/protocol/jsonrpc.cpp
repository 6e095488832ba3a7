#include "mcp/protocol/jsonrpc.h"

#include <fmt/format.h>

namespace hx::mcp {
namespace {

bool is_id(const Json& v) { return v.is_string() || v.is_number_integer() || v.is_number_unsigned(); }

Ordered id_value(const RequestId& id) { return to_ordered(id); }

}  // namespace

Ordered to_ordered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      Ordered out = Ordered::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case Json::value_t::array: {
      Ordered out = Ordered::array();
      for (const auto& e : value) out.push_back(to_ordered(e));
      return out;
    }
    case Json::value_t::string: return Ordered(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return Ordered(value.get<bool>());
    case Json::value_t::number_integer: return Ordered(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return Ordered(value.get<std::uint64_t>());
    case Json::value_t::number_float: return Ordered(value.get<double>());
    default: return Ordered(nullptr);
  }
}

std::optional<RequestId> readable_id(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("id");
  if (it == value.end() || !is_id(*it)) return std::nullopt;
  return *it;
}

Result<Message> read_message(const Json& v) {
  if (!v.is_object()) return fail("not a JSON-RPC object");
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") return fail("missing jsonrpc 2.0 marker");
  auto method = v.find("method");
  auto id = v.find("id");
  auto params = v.find("params");
  if (method != v.end()) {
    if (!method->is_string()) return fail("method is not a string");
    Json p = params == v.end() ? Json(nullptr) : *params;
    if (!p.is_null() && !p.is_object() && !p.is_array()) return fail("params must be an object or an array");
    if (id == v.end()) return Message(Notification{method->get<std::string>(), std::move(p)});
    if (!is_id(*id)) return fail("id must be a string or an integer");
    return Message(Request{*id, method->get<std::string>(), std::move(p)});
  }
  if (id == v.end()) return fail("neither a request nor a response");
  if (auto result = v.find("result"); result != v.end()) {
    if (!is_id(*id)) return fail("id must be a string or an integer");
    return Message(Response{*id, *result});
  }
  if (auto error = v.find("error"); error != v.end() && error->is_object()) {
    auto code = error->find("code");
    auto message = error->find("message");
    if (code == error->end() || !code->is_number_integer() || message == error->end() || !message->is_string()) {
      return fail("malformed error object");
    }
    if (!is_id(*id) && !id->is_null()) return fail("id must be a string, an integer or null");
    return Message(ErrorResponse{*id, *error});
  }
  return fail("neither a request nor a response");
}

std::string write_result(const RequestId& id, const Ordered& result) {
  Ordered msg;
  msg["jsonrpc"] = "2.0";
  msg["id"] = id_value(id);
  msg["result"] = result;
  return json::dump(msg);
}

std::string write_error(const RequestId& id, const RpcError& error) {
  Ordered err;
  err["code"] = error.code;
  err["message"] = error.message;
  if (error.data) err["data"] = *error.data;
  Ordered msg;
  msg["jsonrpc"] = "2.0";
  msg["id"] = id_value(id);
  msg["error"] = std::move(err);
  return json::dump(msg);
}

std::string write_notification(std::string_view method, const Ordered& params) {
  Ordered msg;
  msg["jsonrpc"] = "2.0";
  msg["method"] = std::string(method);
  if (!params.is_null()) msg["params"] = params;
  return json::dump(msg);
}

std::string describe(const Message& message) {
  struct {
    std::string operator()(const Request& r) const { return fmt::format("request {} (id {})", r.method, r.id.dump()); }
    std::string operator()(const Notification& n) const { return fmt::format("notification {}", n.method); }
    std::string operator()(const Response& r) const { return fmt::format("response (id {})", r.id.dump()); }
    std::string operator()(const ErrorResponse& e) const { return fmt::format("error response (id {})", e.id.dump()); }
  } visitor;
  return std::visit(visitor, message);
}

}  // namespace hx::mcp
