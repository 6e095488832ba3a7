/*
 * Sorts a parsed JSON value into one of the four message kinds and writes answers back as compact
 * text. The parsed value no longer shows a repeated key, so finding one takes a second walk over
 * the original text, done after reading and only for tool calls. Outgoing messages are built as
 * ordered objects, so their members leave in the order they are assigned here. Nothing is shared
 * between calls.
 */
#include "mcp/protocol/jsonrpc.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace hx::mcp {
namespace {

// Floats, booleans and null are refused: 7 and "7" are ids, 7.0 is not.
bool is_id(const Json& v) { return v.is_string() || v.is_number_integer() || v.is_number_unsigned(); }

Ordered id_value(const RequestId& id) { return to_ordered(id); }

}  // namespace

// Recurses into containers, so the depth of the calls follows the nesting of the value.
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
    // Unsigned numbers have their own case so that one above 9223372036854775807 keeps its value
    // instead of wrapping in a signed type.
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

namespace {

// Walks a message text with nlohmann's event reader, keeping per open object
// the keys seen so far, and stops at the first key repeated anywhere inside
// the root's `params.arguments`.
class ArgumentDuplicates {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Scalars open no frame; returning true just lets the reader go on.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Returning false makes the reader stop, so the first repeat wins. For
  // {"params":{"arguments":{"a":1,"a":2}}} the second insert of "a" fails and found_ becomes "a".
  bool key(string_t& k) {
    // A key event comes only inside an open object, so there is a frame to look at.
    Frame& top = frames_.back();
    if (top.inside_arguments && !top.keys.insert(k).second) {
      found_ = k;
      return false;
    }
    // Kept so that open() can tell which member the next container is the value of.
    top.last_key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  const std::optional<std::string>& found() const { return found_; }

 private:
  enum class Role { Root, Params, Other };
  // One open object or array. Each has its own key set, so {"x":{"a":1},"y":{"a":2}} holds no
  // repeat.
  struct Frame {
    bool object = false;
    Role role = Role::Other;
    bool inside_arguments = false;
    std::string last_key;
    std::set<std::string> keys;
  };

  bool value() { return true; }
  bool open(bool object) {
    Frame frame;
    frame.object = object;
    if (frames_.empty()) {
      frame.role = object ? Role::Root : Role::Other;
    } else {
      const Frame& parent = frames_.back();
      // Inherited through arrays as well, so objects in a list inside the arguments are checked
      // too.
      frame.inside_arguments = parent.inside_arguments;
      if (parent.object && parent.role == Role::Root && parent.last_key == "params" && object) {
        frame.role = Role::Params;
      } else if (parent.object && parent.role == Role::Params && parent.last_key == "arguments") {
        // When the arguments are themselves an array the flag stays false, and nothing below them
        // is checked.
        frame.inside_arguments = object;
      }
    }
    frames_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  std::optional<std::string> found_;
};

}  // namespace

// The text must be the one the message was read from. The reader's own result is ignored because
// it is false both for a repeat and for a syntax error; found() is set only for a repeat.
void note_duplicate_arguments(Message& message, std::string_view text) {
  auto* request = std::get_if<Request>(&message);
  if (!request || request->method != "tools/call") return;
  ArgumentDuplicates walk;
  Json::sax_parse(text, &walk);
  request->duplicate_argument = walk.found();
}

// The presence of "method" decides first: a value with a method is a request or notification even
// if it also carries a result. Only without one are "result" and then "error" looked at.
Result<Message> read_message(const Json& v) {
  if (!v.is_object()) return fail("not a JSON-RPC object");
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") return fail("missing jsonrpc 2.0 marker");
  auto method = v.find("method");
  auto id = v.find("id");
  auto params = v.find("params");
  if (method != v.end()) {
    if (!method->is_string()) return fail("method is not a string");
    // Absent params and an explicit null both end up as null.
    Json p = params == v.end() ? Json(nullptr) : *params;
    if (!p.is_null() && !p.is_object() && !p.is_array()) return fail("params must be an object or an array");
    // Only an absent id makes a notification; "id": null goes on to the next check and fails
    // there.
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
    // JSON-RPC lets an error carry a null id, for when the id of the failed request could not be
    // read.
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
  err["message"] = error.text;
  // The member is left out, not written as null, when there is no data.
  if (error.data) err["data"] = *error.data;
  Ordered msg;
  msg["jsonrpc"] = "2.0";
  msg["id"] = id_value(id);
  msg["error"] = std::move(err);
  return json::dump(msg);
}

// Ids are dumped as JSON, so a string id keeps its quotes: (id "7") against (id 7).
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
