#pragma once
// The command channel between the page and the host, independent of the web
// view that carries it. The page calls a command with one request of the
// private scheme "ipc":
//
//   POST ipc://localhost/<command>        (or http(s)://ipc.localhost/<command>)
//   Origin: <the program's page origin>
//   Content-Type: application/json       body: the JSON object of arguments
//   Content-Type: anything else          body: raw bytes; every header goes to
//                                        the handler, names lower-cased
//
// and is answered with
//
//   200  application/json          the answer's JSON text
//   200  application/octet-stream  the answer's bytes
//   400  application/json          an error: one JSON string (handler, argument
//                                  and not-managed errors)
//   403  application/json          a call from anywhere but the main web view at
//                                  the page origin, refused before routing
//   404  application/json          "Command <name> not found"
//
// An OPTIONS preflight gets 204 with the cross-origin headers. Every answer
// carries Access-Control-Allow-Origin with the page origin.
//
// Events go the other way as a script evaluated in the web view
// (`event_script`), which hands {event, payload} to the page's listener.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/invocation.h"
#include "commands/router.h"
#include "core/json.h"
#include "core/pending_body.h"
#include "platform/script_evaluator.h"

namespace hx::commands {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WireRequest {
  std::string method;
  std::string uri;
  Headers headers;  // as received; names in any case
  ByteBuffer body;
  // The body still in its stream, when the host hands it over unread (then
  // `body` is empty). A JSON body is read inside `handle`; a raw one goes
  // unread to the router, which reads it just before its handler; a refused
  // call drops it unread.
  PendingBody pending_body;
  // Whether the program's main web view made the request.
  bool from_main_view = false;
  // The web view that made the request; native job messages go to it.
  std::shared_ptr<platform::ScriptEvaluator> webview;
};

struct WireResponse {
  int status = 200;
  Headers headers;
  Bytes body;

  // The header's value, or null; names compared without regard to case.
  const std::string* header(std::string_view name) const;
};

class Bridge {
 public:
  using Respond = std::function<void(WireResponse)>;

  // `page_origin` is the origin the program serves its page from (for
  // example "app://localhost"); calls from any other origin are refused.
  Bridge(std::shared_ptr<const Router> router, std::string page_origin);

  // Handles one request. `respond` is called exactly once: inside this call
  // for sync commands and refusals, later and from a runtime thread for async
  // commands (the caller moves the response to its own thread if it must).
  void handle(WireRequest request, Respond respond) const;

 private:
  WireResponse text_response(int status, std::string_view text) const;
  std::shared_ptr<const Router> router_;
  std::string page_origin_;
};

// The script that hands one event to the page's listener
// (`window.__HALVEX_HOST_EVENT__`), doing nothing on a page without one.
std::string event_script(std::string_view event, const json::Json& payload);

}  // namespace hx::commands
