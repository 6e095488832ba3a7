#pragma once
// The window shell, as the program sees it: an application builder that
// collects plugins, URI schemes, navigation filters, managed state, one
// command handler and one setup step; the running application with its
// web-view windows; and the calls that web content makes.
//
// This header has no display dependency; the GTK + WebKitGTK implementation
// (platform/gtk) builds and runs it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chunk_buffers.h"
#include "core/json.h"
#include "core/pending_body.h"
#include "core/result.h"
#include "platform/shell/config.h"
#include "platform/shell/deep_link.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/state.h"
#include "platform/shell/url.h"

namespace hx::shell {

class App;
class Window;

// Why a web view's content process ended.
enum class ProcessFailedKind : int {
  BrowserProcessExited = 0,
  RenderProcessExited = 1,
  RenderProcessUnresponsive = 2,
  // The shell itself ended the process (for example when the view closes).
  TerminatedByHost = 3,
};
std::string debug_name(ProcessFailedKind kind);  // "ProcessFailedKind(1)"

// Two-finger touchpad input over a web view, as the window system reports it:
// a pinch (its pointer motion and its spread relative to its start) or a
// touchpad's smooth scroll (the two fingers sliding together).
struct TouchpadInput {
  enum class Kind { PinchBegin, PinchUpdate, PinchEnd, Scroll, ScrollEnd };
  Kind kind = Kind::Scroll;
  // Motion since the last input: pixels for a pinch, scroll units for a scroll.
  double dx = 0;
  double dy = 0;
  // Pinch: the fingers' distance relative to their distance at the start.
  double scale = 1;
  // Whether the program's window is the active one.
  bool foreground = true;
};

// Settings of the platform web view that the program may change.
class PlatformWebview {
 public:
  virtual ~PlatformWebview() = default;
  virtual Status set_default_background_color(Rgba color) = 0;
  virtual Status set_zoom_control_enabled(bool enabled) = 0;
  virtual Status set_swipe_navigation_enabled(bool enabled) = 0;
  virtual Status set_non_client_region_support(bool enabled) = 0;
  virtual Status add_process_failed_handler(std::function<void(ProcessFailedKind)> handler) = 0;
  // Receives the view's two-finger touchpad input on the main thread; the
  // view handles the input as before.
  virtual Status set_touchpad_handler(std::function<void(const TouchpadInput&)>) {
    return fail("touchpad input is not available on this platform");
  }
};

// A web-view window. Every request is carried out on the main thread; the
// handle may be copied and used from any thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
  // Runs `fn` with the platform web view on the main thread.
  virtual Status with_webview(std::function<void(PlatformWebview&)> fn) = 0;
  // Evaluates a script in the window's web view.
  virtual Status eval(std::string script) = 0;
  // Sends an event to this window's web view.
  virtual Status emit(const std::string& event, const json::Json& payload) = 0;
};

// One answer of a URI scheme handler.
struct SchemeResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  ByteBuffer body;
  std::string webview_label;
};

// Takes the answer of one request exactly once, from any thread.
class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(SchemeResponse response) = 0;
};

using SchemeHandler = std::function<void(App& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder)>;

// The answer of a host operation: a JSON value or bytes, or an error value.
// Answered once, from any thread.
class InvokeResponder {
 public:
  virtual ~InvokeResponder() = default;
  virtual void resolve(json::Json value) = 0;
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
  virtual void reject(json::Json error) = 0;
};

// One call of one of the program's own commands, as the command channel
// carries it: a request of the private scheme "ipc"
// (POST ipc://localhost/<command>, JSON or raw body, the page's Origin).
// Calls made over the script message channel arrive in the same form.
struct IpcRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  ByteBuffer body;
  // The body still in the web view's stream, handed over unread (then
  // `body` is empty): the command handler reads it on the thread that uses
  // it, or drops it unread when it refuses the call.
  PendingBody pending_body;
  std::string webview_label;
  bool from_main_view = false;
  std::shared_ptr<Window> window;
};

struct IpcResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Answers every call of the program's own commands; `respond` is called
// exactly once, from any thread.
using CommandHandler = std::function<void(IpcRequest request, std::function<void(IpcResponse)> respond)>;
using SetupFn = std::function<Status(App&)>;
using NavigationFilter = std::function<bool(Window& webview, const Url& url)>;
using SecondInstanceFn = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

struct Plugin {
  std::string name;
  NavigationFilter on_navigation;
};

enum class LogTarget { Stdout, Stderr, LogDir, Webview };

// The running application handle.
class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  // Sends an event to every window and web view.
  virtual Status emit(const std::string& event, const json::Json& payload) = 0;
  virtual const Manifest& manifest() const = 0;
  // The deep-link plugin's state; null when the plugin is not registered.
  virtual DeepLinkState* deep_link() = 0;
  virtual StateRegistry& state() = 0;
  // Runs `fn` on the main thread, soon.
  virtual void run_on_main(std::function<void()> fn) = 0;
};

// Everything the program registers before the application is built.
struct Builder {
  std::vector<LogTarget> log_targets{LogTarget::Stdout, LogTarget::LogDir};
  std::optional<SecondInstanceFn> single_instance;
  bool deep_link = false;
  bool updater = false;
  bool dialog = false;
  bool opener = false;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::vector<Plugin> plugins;
  StateRegistry state;
  CommandHandler command_handler;
  SetupFn setup;

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state.manage<T>(std::move(value));
    return *this;
  }
};

}  // namespace hx::shell
