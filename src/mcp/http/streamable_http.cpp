/*
 * Routes each request to post, get or remove, which find their session through session_of; a first
 * initialize creates one through open_session instead. Sessions sit in a map behind the endpoint's
 * mutex, and shared pointers let a running request or stream keep using one that has left the map.
 * DELETE, eviction and close all end a session through end_session, which sets a flag and wakes
 * the waiting stream. The endpoint's mutex and a session's mutex are taken one after the other,
 * not nested; keep it so to rule out deadlock.
 */
#include "mcp/http/streamable_http.h"

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "core/uuid.h"
#include "mcp/http/http_text.h"
#include "mcp/http/request_checks.h"

namespace hx::mcp {

// The mutex guards ended and stream_open, and wake signals a change of ended. last_used is atomic
// because session_of writes it without holding a lock. id and router are set before the session
// enters the map and stay unchanged afterwards.
struct McpHttpEndpoint::HttpSession {
  std::string id;
  std::shared_ptr<const ToolRouter> router;
  Session protocol;
  std::atomic<std::uint64_t> last_used{0};

  std::mutex mutex;
  std::condition_variable wake;
  bool ended = false;
  bool stream_open = false;
};

namespace {

constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kJson = "application/json";

bool is_known_version(std::string_view version) {
  const auto& known = known_protocol_versions();
  return std::find(known.begin(), known.end(), version) != known.end();
}

// A JSON-RPC error that answers a message as a whole (unreadable body, not a message).
void set_rpc_refusal(httplib::Response& response, int status, const RequestId& id, int code, std::string message) {
  response.status = status;
  response.set_content(write_error(id, RpcError{code, std::move(message), {}}), std::string(kJson));
}

}  // namespace

McpHttpEndpoint::McpHttpEndpoint(SessionServerFactory factory, McpEndpointOptions options)
    : factory_(std::move(factory)), options_(std::move(options)) {}

McpHttpEndpoint::~McpHttpEndpoint() { close(); }

void McpHttpEndpoint::handle(const httplib::Request& request, httplib::Response& response) {
  if (auto refused = check_host(header_value(request, "Host"), options_.allowed_hosts)) {
    set_text(response, refused->status, refused->text);
    return;
  }
  if (auto refused = check_origin(header_value(request, "Origin"))) {
    set_text(response, refused->status, refused->text);
    return;
  }
  if (request.method == "POST") return post(request, response);
  if (request.method == "GET") return get(request, response);
  if (request.method == "DELETE") return remove(request, response);
  response.status = 405;
  response.set_header("Allow", "GET, POST, DELETE");
}

void McpHttpEndpoint::post(const httplib::Request& request, httplib::Response& response) {
  auto content_type = header_value(request, "Content-Type");
  if (!content_type || media_type(*content_type) != kJson) {
    set_text(response, 415, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  // Clients send both types; one that names neither (nor a wildcard) can read no answer.
  auto accept = header_value(request, "Accept");
  // JSON is preferred when the client accepts both types, and a missing Accept header counts as
  // accepting JSON.
  bool json_answer = !accept || accepts(*accept, kJson);
  if (!json_answer && !accepts(*accept, kEventStream)) {
    set_text(response, 406, "Not Acceptable: Client must accept application/json or text/event-stream");
    return;
  }

  auto value = json::parse(request.body, {.reject_duplicate_keys = false});
  if (!value) return set_rpc_refusal(response, 400, nullptr, kParseError, "Parse error");
  if (value->is_array()) {
    return set_rpc_refusal(response, 400, nullptr, kInvalidRequest, "Invalid request: batches are not accepted");
  }
  auto message = read_message(*value);
  if (!message) {
    // The error carries the message's own id where one can be read, so the client can match it to
    // its call; otherwise the id is null.
    return set_rpc_refusal(response, 400, readable_id(*value).value_or(nullptr), kInvalidRequest, "Invalid request");
  }
  note_duplicate_arguments(*message, request.body);

  const auto* rpc = std::get_if<Request>(&*message);
  std::shared_ptr<HttpSession> session;
  bool opened = false;
  // An initialize that already carries a session id takes the other branch and must name a live
  // session, so it cannot open a second one.
  if (rpc && rpc->method == "initialize" && !request.has_header(std::string(kSessionIdHeader).c_str())) {
    session = open_session();
    if (!session) {
      set_text(response, 503, "Service Unavailable: the server is shutting down");
      return;
    }
    opened = true;
  } else {
    session = session_of(request, response);
    if (!session) return;
    // The version header is optional: a request without it passes, and only an unknown value is
    // refused.
    if (auto version = header_value(request, std::string(kProtocolVersionHeader).c_str());
        version && !is_known_version(*version)) {
      set_text(response, 400, fmt::format("Bad Request: Unsupported protocol version: {}", *version));
      return;
    }
  }

  // Notifications and responses are taken without an answer.
  if (!rpc) {
    response.status = 202;
    return;
  }

  RpcAnswer answer = handle_mcp_request(*session->router, *rpc, session->protocol, options_.handler);
  std::string text = answer ? write_result(rpc->id, *answer) : write_error(rpc->id, answer.error());
  if (opened) response.set_header(std::string(kSessionIdHeader), session->id);
  response.status = 200;
  if (json_answer) {
    response.set_content(std::move(text), std::string(kJson));
  } else {
    response.set_header("Cache-Control", "no-cache");
    response.set_content(fmt::format("event: message\ndata: {}\n\n", text), std::string(kEventStream));
  }
}

void McpHttpEndpoint::get(const httplib::Request& request, httplib::Response& response) {
  auto accept = header_value(request, "Accept");
  // Unlike in post, a missing Accept header is refused here, since an event stream is the only
  // answer this method can give.
  if (!accept || !accepts(*accept, kEventStream)) {
    set_text(response, 406, "Not Acceptable: Client must accept text/event-stream");
    return;
  }
  auto session = session_of(request, response);
  if (!session) return;
  {
    // The lock covers both the test and the setting of stream_open, so two simultaneous GETs for
    // one session cannot both get a stream.
    std::lock_guard lock(session->mutex);
    if (session->stream_open) {
      set_text(response, 409, "Conflict: Only one event stream is allowed per session");
      return;
    }
    std::size_t open = open_streams_.load();
    // A failed exchange reloads open, so the limit is tested again with the current count. With a
    // limit of 32 and two requests that both read 31, one takes the last place; the other then
    // reads 32 and gets 503.
    do {
      if (open >= options_.max_event_streams) {
        set_text(response, 503, "Service Unavailable: too many open event streams");
        return;
      }
    } while (!open_streams_.compare_exchange_weak(open, open + 1));
    session->stream_open = true;
  }

  response.status = 200;
  response.set_header("Cache-Control", "no-cache");
  auto keep_alive = options_.keep_alive;
  std::string first = fmt::format("retry: {}\n\n", options_.reconnect.count());
  // httplib calls the provider repeatedly until it reports done or returns false, then calls the
  // releaser. Both lambdas hold the session, so its mutex and condition variable outlive its
  // removal from the map.
  response.set_chunked_content_provider(
      std::string(kEventStream),
      [session, keep_alive, first, started = false](std::size_t, httplib::DataSink& sink) mutable {
        if (!started) {
          started = true;
          return sink.write(first.data(), first.size());
        }
        bool ended;
        {
          std::unique_lock lock(session->mutex);
          // The predicate is tested before sleeping, so a session that has already ended returns
          // at once, and spurious wake-ups are absorbed. The result is false only when the
          // keep-alive time runs out, which leads to the comment line below.
          ended = session->wake.wait_for(lock, keep_alive, [&] { return session->ended; });
        }
        if (ended) {
          sink.done();
          return true;
        }
        // A failed write means the client is gone; the stream ends.
        static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
        return sink.write(kKeepAlive.data(), kKeepAlive.size());
      },
      [this, session](bool) {
        {
          // Runs after success and failure alike and gives back what get reserved: the session's
          // one stream, so the client may reconnect, and a place in the total. It uses this, so
          // the endpoint must outlive its open streams.
          std::lock_guard lock(session->mutex);
          session->stream_open = false;
        }
        open_streams_.fetch_sub(1);
      });
}

void McpHttpEndpoint::remove(const httplib::Request& request, httplib::Response& response) {
  auto session = session_of(request, response);
  if (!session) return;
  end_session(session);
  response.status = 200;
}

std::shared_ptr<McpHttpEndpoint::HttpSession> McpHttpEndpoint::session_of(const httplib::Request& request,
                                                                          httplib::Response& response) {
  auto id = header_value(request, std::string(kSessionIdHeader).c_str());
  if (!id) {
    set_text(response, 400, "Bad Request: Mcp-Session-Id header is required");
    return nullptr;
  }
  std::shared_ptr<HttpSession> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(std::string(*id));
    if (it != sessions_.end()) session = it->second;
  }
  if (!session) {
    set_text(response, 404, "Not Found: Session not found");
    return nullptr;
  }
  // The clock is a counter, not a time: each use takes the next number, so the smallest last_used
  // marks the session unused for longest.
  session->last_used.store(++clock_);
  return session;
}

std::shared_ptr<McpHttpEndpoint::HttpSession> McpHttpEndpoint::open_session() {
  auto session = std::make_shared<HttpSession>();
  session->id = uuid_v4();
  // The factory runs before the lock is taken, so building a server does not hold up requests for
  // other sessions.
  session->router = factory_();
  session->last_used.store(++clock_);
  std::shared_ptr<HttpSession> evicted;
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock that close uses to set the flag, so no session can enter the map
    // after close has emptied it.
    if (closed_) return nullptr;
    // With a limit of 1024, opening one more session evicts the least recently used. The empty
    // test keeps min_element from returning end, which must not be dereferenced; a limit of 0
    // therefore still admits one session.
    if (sessions_.size() >= options_.max_sessions && !sessions_.empty()) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second->last_used.load() < b.second->last_used.load();
      });
      evicted = oldest->second;
      sessions_.erase(oldest);
    }
    sessions_.emplace(session->id, session);
  }
  // Must wait until the lock is released, because end_session locks the same non-recursive mutex.
  if (evicted) end_session(evicted);
  return session;
}

void McpHttpEndpoint::end_session(const std::shared_ptr<HttpSession>& session) {
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session->id);
    // The session may already be gone from the map, as after eviction or close; the steps below
    // must still run to stop its stream.
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
  }
  {
    std::lock_guard lock(session->mutex);
    // Set under the session's mutex so that a stream between testing the flag and falling asleep
    // cannot miss the notification.
    session->ended = true;
  }
  session->wake.notify_all();
}

void McpHttpEndpoint::close() {
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Swapping the map out lets the sessions be ended without the lock, which end_session needs. A
    // second call, such as the destructor's after an explicit close, finds an empty map and does
    // nothing.
    sessions.swap(sessions_);
  }
  for (auto& [id, session] : sessions) end_session(session);
}

std::size_t McpHttpEndpoint::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace hx::mcp
