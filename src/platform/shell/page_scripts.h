#pragma once
// The scripts the shell places at the start of every page of its web views:
// its own script interface (window.__HALVEX_SHELL__) and the interfaces of
// the deep-link, dialog, log, opener and updater plugins, in that order.
//
// window.__HALVEX_SHELL__:
//   invoke(cmd, args?, {headers}?)  -> Promise of the answer. JSON arguments
//       go over the "halvex" script message channel; a byte body
//       (ArrayBuffer or typed array) goes as a POST to ipc://localhost/<cmd>
//       with the given headers. Answers: a JSON value, or a Uint8Array for
//       byte answers; a failed call rejects with the command's error value.
//   listen(event, handler) -> Promise of an unlisten function; the handler
//       receives {event, payload}.
//   dispatch(event, payload): called by the host to deliver an event.
//   deepLink, dialog, log, opener, updater: the plugin interfaces.

#include <array>
#include <string_view>

namespace hx::shell {

// Name of the script message handler that carries JSON calls.
inline constexpr std::string_view kMessageHandlerName = "halvex";
// Scheme of raw-body calls: ipc://localhost/<command>.
inline constexpr std::string_view kIpcScheme = "ipc";

const std::array<std::string_view, 6>& page_scripts();

}  // namespace hx::shell
