#pragma once
// JSON-RPC 2.0 messages as MCP carries them: requests, notifications,
// responses and errors, read from one JSON value and written as one line.

#include <optional>
#include <string>
#include <variant>

#include "core/json.h"

namespace hx::mcp {

using json::Json;
using json::Ordered;

// A request id: a JSON string or integer.
using RequestId = Json;

struct Request {
  RequestId id;
  std::string method;
  Json params;  // null when absent
  // The first key given twice inside a tool call's arguments (the parsed
  // params keep the last value), noted by the transports from the text.
  std::optional<std::string> duplicate_argument;
};

struct Notification {
  std::string method;
  Json params;
};

struct Response {
  RequestId id;
  Json result;
};

struct ErrorResponse {
  RequestId id;  // may be null
  Json error;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

// The error object of an answer. The JSON-RPC code is the kind of the
// failure; the text goes out as the object's "message".
struct RpcError {
  int code = 0;
  std::string text;
  std::optional<Ordered> data;
};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// Classifies a parsed value. Fails when the value is not a JSON-RPC 2.0 message.
Result<Message> read_message(const Json& value);

// The transports read the envelope with duplicate keys allowed; a tool call's
// arguments, read as records, may not repeat a key. Notes the first repeated
// key under `params.arguments` of `text` on a tools/call request.
void note_duplicate_arguments(Message& message, std::string_view text);

// The id of a value that is an object with a string or integer "id", if any.
std::optional<RequestId> readable_id(const Json& value);

// One outgoing message as compact JSON text (no line break).
std::string write_result(const RequestId& id, const Ordered& result);
std::string write_error(const RequestId& id, const RpcError& error);

// A short description of a message for diagnostics.
std::string describe(const Message& message);

// A sorted document as a record whose members keep that (ascending) order.
Ordered to_ordered(const Json& value);

}  // namespace hx::mcp
