#pragma once
// One call of a command from the page: the command's name, its body (a JSON
// object of arguments, or raw bytes with request headers), the calling web
// view and the one-shot responder through which the call is answered.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/chunk_buffers.h"
#include "core/json.h"
#include "core/pending_body.h"
#include "core/result.h"
#include "platform/script_evaluator.h"

namespace hx::commands {

using Bytes = std::vector<std::uint8_t>;

// A raw request body with its headers. Header names are lower-case. A large
// body's buffer goes back to the shared chunk buffers when the body is
// dropped, so the next chunk of a stream is read into pages already in place.
//
// The bytes may still be unread (`pending`): the router reads them into
// `bytes` on the thread that runs the handler, just before it runs, so a
// handler sees the whole body; a command that streams its body reads them
// there itself. Move-only, as a body is read once.
struct RawBody {
  RawBody() = default;
  explicit RawBody(ByteBuffer body, std::map<std::string, std::string> with_headers = {})
      : bytes(std::move(body)), headers(std::move(with_headers)) {}
  explicit RawBody(PendingBody unread, std::map<std::string, std::string> with_headers = {})
      : headers(std::move(with_headers)), pending(std::move(unread)) {}
  RawBody(RawBody&&) noexcept = default;
  RawBody& operator=(RawBody&&) noexcept = default;
  ~RawBody() { ChunkBuffers::shared().give(std::move(bytes)); }

  ByteBuffer bytes;
  std::map<std::string, std::string> headers;
  // The body still to read, or empty once `bytes` holds it. A handler that
  // streams its body reads it through a const view of the call: reading
  // consumes the stream, never the request's headers or bytes.
  mutable PendingBody pending;

  // The header's value, or null when the request did not carry it. `name`
  // must be lower-case.
  const std::string* header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
  }
};

// A successful answer: a JSON value (null for a handler without a result) or
// bytes. A free-form value (json::Json) is written with its members in
// ascending key order; a fixed record (json::Ordered) in its field order.
class Answer {
 public:
  Answer() = default;
  Answer(json::Json value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // Only an actual json::Ordered selects this one; plain values stay free-form.
  template <class T>
  requires std::same_as<std::remove_cvref_t<T>, json::Ordered> Answer(T&& value)
      : value_(json::Ordered(std::forward<T>(value))) {}  // NOLINT: implicit on purpose
  static Answer bytes(Bytes data) {
    Answer a;
    a.value_ = std::move(data);
    return a;
  }

  bool is_bytes() const { return std::holds_alternative<Bytes>(value_); }
  // The JSON value (for a fixed record, the same value with sorted members).
  json::Json json() const {
    if (const auto* ordered = std::get_if<json::Ordered>(&value_)) return json::Json::parse(json::dump(*ordered));
    return std::get<json::Json>(value_);
  }
  // The JSON text sent to the caller.
  std::string text() const {
    if (const auto* ordered = std::get_if<json::Ordered>(&value_)) return json::dump(*ordered);
    return json::dump(std::get<json::Json>(value_));
  }
  const Bytes& data() const { return std::get<Bytes>(value_); }
  Bytes& data() { return std::get<Bytes>(value_); }

 private:
  std::variant<json::Json, json::Ordered, Bytes> value_ = json::Json(nullptr);
};

// What a call is answered with: the answer, or one error text.
using Reply = Result<Answer>;

// The one-shot channel back to the caller. Copies share one state: the first
// answer is delivered, every later one is ignored. Safe to answer from any
// thread.
class Responder {
 public:
  using Deliver = std::function<void(Reply)>;

  Responder() : state_(std::make_shared<State>()) {}
  explicit Responder(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

  // Delivers the reply unless the call was answered already; true when it did.
  bool answer(Reply reply) const {
    if (state_->answered.exchange(true)) return false;
    auto deliver = std::move(state_->deliver);
    if (deliver) deliver(std::move(reply));
    return true;
  }
  bool ok(json::Json value) const { return answer(Answer(std::move(value))); }
  template <class T>
  requires std::same_as<std::remove_cvref_t<T>, json::Ordered>
  bool ok(T&& value) const { return answer(Answer(std::forward<T>(value))); }
  bool bytes(Bytes data) const { return answer(Answer::bytes(std::move(data))); }
  bool error(std::string text) const { return answer(fail(std::move(text))); }

  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    std::atomic<bool> answered{false};
    Deliver deliver;
  };
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  // The keyed arguments (a JSON object as the caller sent it), or a raw body.
  std::variant<json::Json, RawBody> body = json::Json::object();
  // The web view that made the call; native job messages are evaluated in it.
  std::shared_ptr<platform::ScriptEvaluator> webview;
  Responder responder;
  // A keyed call's request headers (lower-case names); a raw body carries
  // its own.
  std::map<std::string, std::string> headers;

  // The request headers of either kind of call.
  const std::map<std::string, std::string>& request_headers() const {
    const RawBody* r = raw();
    return r ? r->headers : headers;
  }

  // The keyed arguments, or null when the call carried a raw body.
  const json::Json* args() const { return std::get_if<json::Json>(&body); }
  // The raw body, or null when the call carried keyed arguments.
  const RawBody* raw() const { return std::get_if<RawBody>(&body); }
};

}  // namespace hx::commands
