/*
 * Turns one page request into a routed command call, and the command's reply into a wire response.
 * `handle` checks origin, method, address and any JSON body in that order and answers a refusal
 * itself; a call that passes carries a responder that builds the response, perhaps later and on
 * another thread. Events travel the opposite way as a script, their payload escaped twice: once as
 * JSON, once as a script literal.
 */
#include "commands/bridge.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/percent.h"

namespace hx::commands {

namespace {

// The first match wins. The result points into `headers`, so it holds only while that vector is
// alive and unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == ascii_lower(name)) return &value;
  }
  return nullptr;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The text as a single-quoted script string literal's contents.
std::string quoted_for_script(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // JSON text has its line breaks escaped already, which leaves the backslash and the single
    // quote. `it's\n` becomes `it\'s\\n`; the script engine removes exactly this layer, so
    // JSON.parse sees the original JSON.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

const std::string* WireResponse::header(std::string_view name) const { return find_header(headers, name); }

namespace {

// The command name of an ipc request's address: its path without the leading
// "/", percent-decoded; an error for a malformed address or escape.
Result<std::string> command_of_uri(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return fail(fmt::format("Invalid command address: {}", uri));
  auto path_start = uri.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return fail(fmt::format("Invalid command address: {}", uri));
  std::string_view path = uri.substr(path_start + 1);
  // With neither mark present both searches give npos and the whole path stays. The cut comes
  // before decoding, so an escaped `%3F` remains part of the name.
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  auto name = percent_decode(path);
  if (!name) return fail(fmt::format("Invalid command address: {}", uri));
  return std::move(*name);
}

}  // namespace

std::string event_script(std::string_view event, const json::Json& payload) {
  std::string text = "{\"event\":" + json::dump(json::Json(event)) + ",\"payload\":" + json::dump(payload) + "}";
  return "window.__HALVEX_HOST_EVENT__?.(JSON.parse('" + quoted_for_script(text) + "'))";
}

Bridge::Bridge(std::shared_ptr<const Router> router, std::string page_origin)
    : router_(std::move(router)), page_origin_(std::move(page_origin)) {}

WireResponse Bridge::text_response(int status, std::string_view text) const {
  return WireResponse{status,
                      {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", page_origin_}},
                      to_bytes(json::dump(json::Json(text)))};
}

void Bridge::handle(WireRequest request, Respond respond) const {
  const std::string method = ascii_lower(request.method);
  if (method == "options") {
    respond(WireResponse{204,
                         {{"Access-Control-Allow-Origin", page_origin_},
                          {"Access-Control-Allow-Methods", "POST"},
                          {"Access-Control-Allow-Headers", "*"},
                          {"Access-Control-Max-Age", "600"}},
                         {}});
    return;
  }
  const std::string* origin = find_header(request.headers, "origin");
  // The origin must match character for character, and a missing header is refused too. This
  // stands before the method check, so a foreign caller gets 403 whatever method it used.
  if (!request.from_main_view || !origin || *origin != page_origin_) {
    respond(text_response(403, "Command calls are accepted only from the program's own page"));
    return;
  }
  if (method != "post") {
    respond(text_response(405, fmt::format("Command calls use POST, not {}", request.method)));
    return;
  }
  auto command = command_of_uri(request.uri);
  if (!command) {
    respond(text_response(400, command.error().text));
    return;
  }

  Invocation invocation;
  invocation.command = *command;
  invocation.webview = std::move(request.webview);
  const std::string* type = find_header(request.headers, "content-type");
  // `application/json; charset=utf-8` is reduced to `application/json`. Without the header the
  // text is empty, which selects the raw branch below.
  const std::string media_type = type ? ascii_lower(type->substr(0, type->find(';'))) : std::string();
  if (media_type == "application/json") {
    // Arguments are read here, on the caller's thread.
    if (request.pending_body) {
      auto read = request.pending_body.read();
      if (!read) {
        respond(text_response(400, read.error().text));
        return;
      }
      request.body = std::move(*read);
    }
    std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    auto args = json::parse(text);
    if (!args) {
      respond(text_response(400, fmt::format("invalid JSON body for command {}: {}", *command, args.error().text)));
      return;
    }
    invocation.body = std::move(*args);
    // Kept for the commands that want a raw body: they read their headers
    // first and only then say that the body is not raw.
    for (auto& [key, value] : request.headers) invocation.headers[ascii_lower(key)] = value;
  } else {
    RawBody raw{std::move(request.body), {}};
    raw.pending = std::move(request.pending_body);
    // A name sent twice keeps its last value here, since the map entry is overwritten.
    for (auto& [key, value] : request.headers) raw.headers[ascii_lower(key)] = value;
    invocation.body = std::move(raw);
  }

  // Copied rather than reached through `this`, because an async answer may come after the bridge
  // is gone.
  const std::string allow_origin = page_origin_;
  invocation.responder = Responder([respond, allow_origin](Reply reply) {
    WireResponse out;
    out.headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
    if (!reply) {
      out.status = 400;
      out.headers.emplace_back("Content-Type", "application/json");
      out.body = to_bytes(json::dump(json::Json(reply.error().text)));
    } else if (reply->is_bytes()) {
      out.headers.emplace_back("Content-Type", "application/octet-stream");
      out.body = std::move(reply->data());
    } else {
      out.headers.emplace_back("Content-Type", "application/json");
      out.body = to_bytes(reply->text());
    }
    respond(std::move(out));
  });

  // Both names are still usable after the move: the invocation took a copy of the command, and the
  // lambda a copy of `respond`. The 404 is sent directly, without the responder.
  if (!router_->route(std::move(invocation))) respond(text_response(404, command_not_found(*command)));
}

}  // namespace hx::commands
