/*
 * Runs the desktop shell with GTK 3 and WebKitGTK: windows, their web views, the custom URL
 * schemes and the calls the page makes. run() creates the one GtkApp, publishes it as g_app for
 * the C callbacks, registers the schemes, opens the windows and enters the main loop. A page's
 * call comes in as a script message or an ipc request; both roads lead to GtkApp::host_operation
 * or GtkApp::command, where the authority judges it before anything is carried out. Answers may be
 * given on any thread and return to the main thread through post_main, because GTK and WebKit
 * objects belong there.
 */
#include "platform/gtk/app_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/chunk_buffers.h"
#include "core/log.h"
#include "core/pending_body.h"
#include "platform/gtk/host_ops.h"
#include "platform/shell/csp.h"
#include "platform/shell/page_scripts.h"

namespace hx::shell::gtk {
namespace {

constexpr const char* kTarget = "app_lib::shell::gtk";
// The scheme and host of the embedded interface: hxapp://localhost/<path>.
constexpr const char* kAppScheme = "hxapp";
// caller_of compares a page's whole origin with this text, so hxapp on another host, or with a
// port, counts as remote content.
constexpr const char* kAppOrigin = "hxapp://localhost";

// Touches the media stack before any page script runs: WebKitGTK's web
// process crashes on its first WebCodecs call unless media playback support
// was asked about first.
constexpr const char* kMediaPrimeScript = "try{document.createElement('video').canPlayType('video/mp4');}catch(e){}";

// Set as the first step of run(). Until then it equals no running thread, and post_main would
// queue everything.
std::thread::id g_main_thread;
// Set when a WebDriver session may drive the program's web views.
bool g_automation = false;

bool on_main() { return std::this_thread::get_id() == g_main_thread; }

// Runs `fn` on the main thread: at once when called there, else soon.
void post_main(std::function<void()> fn) {
  // A call made on the main thread is finished on return and can overtake functions that other
  // threads queued earlier.
  if (on_main()) return fn();
  // GLib carries a single pointer, so the function moves to the heap. The destroy notify below
  // deletes it after its run, or when the source is removed without running.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one run; continuing it would repeat the function at each turn of
        // the loop.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A JSON string is also a valid JavaScript string literal, so quotes and backslashes in the text
// cannot end it early.
std::string js_string(const std::string& s) { return json::dump(json::Json(s)); }

class GtkApp;
std::string path_of(const char* uri);

// One top-level window and its web view. Functions posted to the main thread hold a shared_ptr to
// this object, so it outlives them, but the widgets may go first: window and view become null on
// "destroy" and are tested when the posted function runs. The object has to be created by
// make_shared for shared_from_this to work.
class GtkWebWindow final : public Window, public PlatformWebview, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  // A plain reference suffices, as run() never frees the app.
  GtkApp& app_;
  std::string label_;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::function<void(ProcessFailedKind)>> failure_handlers;
  // Set when the view's web process has ended; scripts evaluated then wait
  // for the page to be loaded again in a new process.
  bool process_gone = false;
  // Filled only while process_gone is set. Being non-empty also means that a reload has already
  // been asked for.
  std::vector<std::string> waiting_scripts;
  // The size last seen by the configure-event handler, in GTK's logical units, kept to tell a
  // resize from a move.
  int last_width = 0;
  int last_height = 0;

  const std::string& label() const override { return label_; }

  // "window://resized" to this window's page, with its size in pixels.
  void emit_resized() {
    if (!window) return;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // GTK reports logical units and the page is told device pixels: 1200 by 800 at scale 2 is sent
    // as 2400 by 1600.
    int scale = gtk_widget_get_scale_factor(window);
    // Size notices are advisory: a page not loaded yet misses one and asks again.
    (void)emit("window://resized", json::Json{{"width", width * scale}, {"height", height * scale}});
  }

  Result<bool> is_visible() override {
    // The answer is needed at once and so cannot be posted; another thread gets an error instead
    // of touching GTK.
    if (!on_main()) return fail("window state is read on the main thread only");
    if (!window) return fail("the window is gone");
    return static_cast<bool>(gtk_widget_get_visible(window));
  }

  // As in the other posted methods, ok means the request was taken. Called off the main thread, it
  // returns before the widget is shown.
  Status show() override {
    post_main([self = shared_from_this()] {
      if (self->window) gtk_widget_show(self->window);
    });
    return ok();
  }

  Status set_focus() override {
    post_main([self = shared_from_this()] {
      if (self->window) gtk_window_present(GTK_WINDOW(self->window));
    });
    return ok();
  }

  // The function receives the view on the main thread and must not keep the reference. If the
  // window has been destroyed by then, it is not called.
  Status with_webview(std::function<void(PlatformWebview&)> fn) override {
    post_main([self = shared_from_this(), fn = std::move(fn)] {
      if (self->view) fn(*self);
    });
    return ok();
  }

  // Runs a script without waiting for it or reading its result. Scripts sent while the web process
  // is gone are kept and replayed by on_load_changed.
  Status eval(std::string script) override {
    post_main([self = shared_from_this(), script = std::move(script)] {
      if (!self->view) return;
      if (self->process_gone) {
        // A view without its web process runs no script: it reloads its page
        // in a new process first, and the script runs once that has begun.
        if (self->waiting_scripts.empty()) webkit_web_view_reload(self->view);
        // Added after the emptiness test above, so the first script starts the reload and later
        // ones only join the queue. Three calls give one reload and three waiting scripts.
        self->waiting_scripts.push_back(script);
        return;
      }
      // The length is passed along with the text, and without a callback a script's exception is
      // not reported here.
      webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    return ok();
  }

  // Turns the event into a call of the page's dispatcher, with the JSON payload standing as a
  // JavaScript expression. The leading test makes the script do nothing in a page that has not set
  // up the shell object.
  Status emit(const std::string& event, const json::Json& payload) override {
    return eval(fmt::format("window.__HALVEX_SHELL__&&window.__HALVEX_SHELL__.dispatch({},{});", js_string(event),
                            json::dump(payload)));
  }

  // PlatformWebview
  Status set_default_background_color(Rgba c) override {
    // GDK wants fractions of 1, so 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
    return ok();
  }
  Status set_zoom_control_enabled(bool enabled) override {
    // WebKitGTK has no zoom hot keys or wheel zoom of its own; the page's
    // zoom stays at 1 unless the program sets it.
    if (!enabled) webkit_web_view_set_zoom_level(view, 1.0);
    return ok();
  }
  Status set_swipe_navigation_enabled(bool enabled) override {
    webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(view), enabled);
    return ok();
  }
  Status set_non_client_region_support(bool) override {
    return fail("drag regions are not supported by this web view; the page drags through start_dragging");
  }
  Status add_process_failed_handler(std::function<void(ProcessFailedKind)> handler) override {
    failure_handlers.push_back(std::move(handler));
    return ok();
  }
  Status set_touchpad_handler(std::function<void(const TouchpadInput&)> handler) override {
    if (!view) return fail("the web view is gone");
    // Read before the assignment below. Replacing a handler keeps the existing signal connection;
    // a second connection would deliver each gesture twice.
    const bool first = !touchpad_handler;
    touchpad_handler = std::move(handler);
    if (first) {
      // GDK delivers pinches and smooth scrolling only to widgets whose event mask asks for them.
      gtk_widget_add_events(GTK_WIDGET(view), GDK_TOUCHPAD_GESTURE_MASK | GDK_SMOOTH_SCROLL_MASK);
      g_signal_connect(view, "event", G_CALLBACK(on_touchpad_event), this);
    }
    return ok();
  }

  std::function<void(const TouchpadInput&)> touchpad_handler;

  // Two-finger pinches and a touchpad's smooth scrolling go to the handler;
  // the view still handles every event itself.
  static gboolean on_touchpad_event(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (!self->touchpad_handler) return FALSE;
    TouchpadInput input;
    input.foreground = self->window && gtk_window_is_active(GTK_WINDOW(self->window));
    if (event->type == GDK_TOUCHPAD_PINCH) {
      const GdkEventTouchpadPinch& pinch = event->touchpad_pinch;
      // Pinches with three or more fingers are left to the desktop and the view.
      if (pinch.n_fingers != 2) return FALSE;
      switch (pinch.phase) {
        case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN: input.kind = TouchpadInput::Kind::PinchBegin; break;
        case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE: input.kind = TouchpadInput::Kind::PinchUpdate; break;
        // Covers the cancelled phase as well as the normal end, so a begun pinch is closed in
        // either case.
        default: input.kind = TouchpadInput::Kind::PinchEnd; break;
      }
      input.dx = pinch.dx;
      input.dy = pinch.dy;
      // The scale is measured from the start of the gesture, so 1.5 means half as large again
      // since PinchBegin. The offsets dx and dy are steps since the previous event.
      input.scale = pinch.scale;
    } else if (event->type == GDK_SCROLL && event->scroll.direction == GDK_SCROLL_SMOOTH) {
      // The source device is the physical one; the event's own device may be the merged pointer.
      // This keeps out mice that scroll smoothly.
      GdkDevice* device = gdk_event_get_source_device(event);
      if (!device || gdk_device_get_source(device) != GDK_SOURCE_TOUCHPAD) return FALSE;
      // A stop event marks the fingers leaving the touchpad, which tells the handler that the
      // scroll is over.
      input.kind = event->scroll.is_stop ? TouchpadInput::Kind::ScrollEnd : TouchpadInput::Kind::Scroll;
      input.dx = event->scroll.delta_x;
      input.dy = event->scroll.delta_y;
    } else {
      return FALSE;
    }
    self->touchpad_handler(input);
    return FALSE;
  }
};

// The App behind all windows. It owns the builder's callbacks and the manifest for the life of the
// process, finds windows by label or by web view, and is the gate through which page calls pass.
class GtkApp final : public App {
 public:
  GtkApp(Builder builder, Manifest manifest) : builder_(std::move(builder)), manifest_(std::move(manifest)) {
    if (builder_.deep_link) {
      auto it = manifest_.plugins.find("deep-link");
      // The pointer leads into manifest_, not into the constructor's emptied parameter, and stays
      // valid as long as this object. Without a "deep-link" section the state gets null.
      deep_link_.emplace(it == manifest_.plugins.end() ? nullptr : &it->second);
    }
  }

  Builder builder_;
  Manifest manifest_;
  std::optional<DeepLinkState> deep_link_;
  // Entries stay after their window is destroyed. The signal handlers hold raw pointers to these
  // objects and rely on that.
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;
  std::unique_ptr<SingleInstance> instance_;
  // Counts windows not yet destroyed, hidden ones included. The "destroy" handler that brings it
  // to zero ends the main loop.
  int open_windows_ = 0;

  std::shared_ptr<Window> window(const std::string& label) override { return find(label); }

  std::shared_ptr<GtkWebWindow> find(const std::string& label) {
    for (auto& w : windows_)
      if (w->label_ == label) return w;
    return nullptr;
  }

  // A destroyed window has a null view and is no longer found by its old one, so callers must
  // expect null.
  std::shared_ptr<GtkWebWindow> find(WebKitWebView* view) {
    for (auto& w : windows_)
      if (w->view == view) return w;
    return nullptr;
  }

  Status emit(const std::string& event, const json::Json& payload) override {
    // Counts the windows that accepted the event, which says nothing about its arrival in the
    // page.
    std::size_t sent = 0;
    for (auto& w : windows_)
      if (w->emit(event, payload)) ++sent;
    log::debug(kTarget, "event {} to {} web view(s): {}", event, sent, json::dump(payload));
    return ok();
  }
  const Manifest& manifest() const override { return manifest_; }
  // Null unless the builder asked for deep links.
  DeepLinkState* deep_link() override { return deep_link_ ? &*deep_link_ : nullptr; }
  StateRegistry& state() override { return builder_.state; }
  void run_on_main(std::function<void()> fn) override { post_main(std::move(fn)); }

  // Who made a call from this web view: its labels and whether the main
  // frame shows the program's own content.
  Caller caller_of(WebKitWebView* view) {
    // Built afresh for each call from the address the view shows now, so a view that has navigated
    // elsewhere is judged by its new content.
    Caller c;
    auto w = find(view);
    c.window = w ? w->label_ : "";
    c.webview = c.window;
    const char* uri = webkit_web_view_get_uri(view);
    std::string origin;
    if (uri) {
      if (auto u = Url::parse(uri)) {
        origin = u->scheme + "://" + u->host.value_or("");
        if (u->port) origin += ":" + std::to_string(*u->port);
      }
    }
    // A missing or unreadable address leaves the origin empty, which counts as remote.
    c.origin = origin == kAppOrigin ? ContentOrigin::Local : ContentOrigin::Remote;
    c.remote_origin = origin;
    return c;
  }

  // Judges and carries out one host operation ("plugin:<plugin>|<op>").
  void host_operation(WebKitWebView* view, const std::string& command, json::Json args,
                      std::shared_ptr<InvokeResponder> responder) {
    Caller caller = caller_of(view);
    auto grants = manifest_.authority->resolve(command, caller);
    // The refusal goes back before any argument is looked at.
    if (!grants) return responder->reject(grants.error().text);
    auto w = find(view);
    // Drops the seven characters of "plugin:". For "plugin:window|show" the rest is "window|show",
    // split below into "window" and "show". Callers test is_host_operation first, so the prefix is
    // there.
    std::string_view rest = std::string_view(command).substr(7);
    auto bar = rest.find('|');
    HostCall call;
    call.plugin = std::string(rest.substr(0, bar));
    // Without a bar the whole rest is taken as the plugin and the operation stays empty.
    call.operation = bar == std::string_view::npos ? "" : std::string(rest.substr(bar + 1));
    call.args = std::move(args);
    call.window = w && w->window ? GTK_WINDOW(w->window) : nullptr;
    call.app = this;
    // One scope for each grant, in the order the authority returned them.
    for (const Grant* g : *grants) call.scopes.push_back(manifest_.authority->scope(*g));
    call.responder = std::move(responder);
    run_host_operation(std::move(call));
  }

  // Hands one call of the program's own commands to the command handler,
  // after the authority has judged it.
  void command(WebKitWebView* view, IpcRequest request, std::function<void(IpcResponse)> respond) {
    // Answers with a JSON string, quotes included, so the page can parse a refusal like any other
    // answer. It uses respond by reference and must not be called once respond has been moved to
    // the handler.
    auto text_answer = [&](int status, const std::string& text) {
      IpcResponse r;
      r.status = status;
      r.headers = {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", kAppOrigin}};
      std::string body = json::dump(json::Json(text));
      r.body.assign(body.begin(), body.end());
      respond(std::move(r));
    };
    std::string name = path_of(request.uri.c_str()).substr(1);
    Caller caller = caller_of(view);
    // Judged before the test for a handler, so a refused caller gets 403 whether or not commands
    // are served.
    if (auto judged = manifest_.authority->resolve(name, caller); !judged) return text_answer(403, judged.error().text);
    auto w = find(view);
    // These three fields describe the view that made the call and replace whatever the request
    // held.
    request.webview_label = w ? w->label_ : "";
    request.from_main_view = w && w->label_ == "main";
    request.window = w;
    if (!builder_.command_handler) return text_answer(404, fmt::format("Command {} not found", name));
    builder_.command_handler(std::move(request), std::move(respond));
  }
};

// The C callbacks below reach the app through this. run() sets it before any scheme is registered
// or signal connected.
GtkApp* g_app = nullptr;

// ---- answers of the script message channel --------------------------------

class MessageResponder final : public InvokeResponder {
 public:
  // The answer may come long after the signal handler has returned, so both objects are kept alive
  // by references of our own.
  MessageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~MessageResponder() override {
    // An unanswered call is answered with an error so the page's promise ends.
    if (reply_) send(json::Json{{"ok", false}, {"error", "The call was dropped without an answer"}});
  }
  void resolve(json::Json value) override { send(json::Json{{"ok", true}, {"value", std::move(value)}}); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    // The reply is one text, so bytes travel as base64, three bytes in four characters. The member
    // "bytes" instead of "value" tells the page to decode them.
    gchar* b64 = g_base64_encode(bytes.data(), bytes.size());
    json::Json reply{{"ok", true}, {"bytes", std::string(b64)}};
    g_free(b64);
    send(std::move(reply));
  }
  void reject(json::Json error) override { send(json::Json{{"ok", false}, {"error", std::move(error)}}); }

 private:
  void send(json::Json envelope) {
    // Answers may race on different threads. The pointers are taken out and cleared under the
    // lock, so the first answer wins and later ones do nothing.
    std::lock_guard lock(mutex_);
    if (!reply_) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    reply_ = nullptr;
    context_ = nullptr;
    std::string text = json::dump(envelope);
    // The JavaScript value is created on the main thread. The function now owns the two references
    // and gives them back after replying.
    post_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  std::mutex mutex_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Header names compare without regard to case and the first match wins. An absent header and an
// empty one both give an empty text.
std::string header_value(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  for (const auto& [n, v] : headers)
    if (g_ascii_strcasecmp(n.c_str(), name) == 0) return v;
  return {};
}

// The origin of the page shown in a web view's main frame.
std::string page_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  auto u = Url::parse(uri ? uri : "");
  // "null" is what browsers send for a page without a usable origin.
  if (!u || !u->host) return "null";
  std::string origin = u->scheme + "://" + *u->host;
  if (u->port) origin += ":" + std::to_string(*u->port);
  return origin;
}

// Handles one call sent as JSON text, {"cmd": ..., "args": ...}. TRUE tells WebKit that the reply
// is dealt with here, even when it is sent later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view) {
  // Created before any check, so each early return below can still answer the page.
  auto responder = std::make_shared<MessageResponder>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    responder->reject("A call must be one JSON text");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto doc = json::parse(text);
  g_free(text);
  // The object test has to come before the member lookup, which makes sense on an object only.
  if (!doc || !doc->is_object() || !(*doc)["cmd"].is_string()) {
    responder->reject(doc ? "A call needs a command name" : doc.error().text);
    return TRUE;
  }
  std::string command = (*doc)["cmd"].get<std::string>();
  // A call without arguments is passed on as an empty object.
  json::Json args = doc->contains("args") ? (*doc)["args"] : json::Json::object();
  if (AccessAuthority::is_host_operation(command)) {
    g_app->host_operation(WEBKIT_WEB_VIEW(view), command, std::move(args), responder);
    return TRUE;
  }
  // The program's own commands take the same road as calls of the ipc scheme.
  IpcRequest request;
  request.method = "POST";
  // Escaping keeps a name with a slash or question mark in one piece: "a?b" travels as "a%3Fb",
  // and path_of decodes it after cutting off the query.
  gchar* escaped = g_uri_escape_string(command.c_str(), nullptr, FALSE);
  request.uri = std::string("ipc://localhost/") + escaped;
  g_free(escaped);
  // There is no HTTP request here, so the Origin header a browser would add is made from the
  // address of the view.
  request.headers = {{"Content-Type", "application/json"}, {"Origin", page_origin(WEBKIT_WEB_VIEW(view))}};
  std::string body = json::dump(args);
  request.body.assign(body.begin(), body.end());
  // The callback shares the responder. If the handler drops it without calling, the responder's
  // destructor rejects the call.
  g_app->command(WEBKIT_WEB_VIEW(view), std::move(request), [responder](IpcResponse r) {
    std::string type = header_value(r.headers, "Content-Type");
    // Testing the start of the type also accepts "application/json; charset=utf-8". A successful
    // answer of another type, or without one, goes to the page as bytes.
    if (r.status == 200 && !type.starts_with("application/json")) return responder->resolve_bytes(std::move(r.body));
    std::string_view text(reinterpret_cast<const char*>(r.body.data()), r.body.size());
    auto parsed = json::parse(text);
    // A body that is not JSON is passed on as plain text instead of being lost.
    json::Json v = parsed ? std::move(*parsed) : json::Json(std::string(text));
    // Only 200 resolves the page's promise; a 403 from the authority, for one, rejects it with its
    // text.
    if (r.status == 200)
      responder->resolve(std::move(v));
    else
      responder->reject(std::move(v));
  });
  return TRUE;
}

// ---- scheme requests ------------------------------------------------------

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  // Copies the body, because WebKit may read the stream after this function has returned and the
  // response is gone.
  auto* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(r, response.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Used when the response names no type. If several Content-Type headers are present, the last
  // one sets it.
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_content_type(r, content_type.c_str());
  // Takes over the headers object, which is why it is not released below with the other three.
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// How much room a request's body is read into first: its announced length
// and one byte more (to see the end), else 256 KiB.
std::size_t announced_room(WebKitURISchemeRequest* request) {
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    const goffset length = soup_message_headers_get_content_length(h);
    // The length is only a hint for the first allocation. A missing or zero length, or one of 4
    // GiB and more, falls back to the default, and read_stream grows the buffer when needed.
    if (length > 0 && static_cast<std::uint64_t>(length) < (std::uint64_t{1} << 32))
      return static_cast<std::size_t>(length) + 1;
  }
  return 256 * 1024;
}

// The whole body, read straight into it (no bounce buffer): the announced
// length first (one byte more, to see the end), doubling as it fills, so a
// chunk of several MiB is copied once out of the stream. A large body
// reuses a kept chunk buffer (its pages already faulted in). Stops at the
// first failure with what was read before it.
ByteBuffer read_stream(GInputStream* in, std::size_t room) {
  std::size_t used = 0;
  ByteBuffer body = ChunkBuffers::shared().take(room);
  for (;;) {
    // Grows only when no room is left. With 1000 bytes announced the room is 1001, so the read
    // that finds the end still has a byte free and nothing is doubled. The size must be above
    // zero, since doubling nothing gives nothing.
    if (used == body.size()) body.resize(body.size() * 2);
    gssize n = g_input_stream_read(in, body.data() + used, body.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Cuts off the unused tail, including the spare byte.
  body.resize(used);
  return body;
}

// The whole body, read here on the main thread (JSON for host operations,
// the program's schemes).
ByteBuffer read_body(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return {};
  ByteBuffer body = read_stream(in, announced_room(request));
  // The stream came with a reference that belongs to the caller.
  g_object_unref(in);
  return body;
}

// A request's body stream handed over unread: it is read on the thread
// that serves the call (a command's chunk on the blocking-pool thread that
// writes it) and let go on the main thread, since the stream is WebKit's and
// WebKit's objects are not thread-safe. Only the stream crosses threads; the
// scheme request stays on the main thread.
class BodyStream {
 public:
  explicit BodyStream(GInputStream* in) : in_(in) {}
  // The moved-from object is left with null, so a single destructor releases the stream.
  BodyStream(BodyStream&& other) noexcept : in_(std::exchange(other.in_, nullptr)) {}
  BodyStream& operator=(BodyStream&&) = delete;
  ~BodyStream() {
    // Captures the pointer, not this object, which no longer exists when the main thread gets to
    // it.
    if (in_) post_main([in = in_] { g_object_unref(in); });
  }

  // The stream's next bytes, 0 at its end.
  Result<std::size_t> operator()(std::span<std::uint8_t> into) {
    GError* error = nullptr;
    // Blocks until data arrives. The span must not be empty: a read of zero bytes returns 0, which
    // callers take for the end.
    const gssize n = g_input_stream_read(in_, into.data(), into.size(), nullptr, &error);
    if (n >= 0) return static_cast<std::size_t>(n);
    // The message is copied before the error that holds it is freed.
    std::string reason = error && error->message ? error->message : "the stream failed";
    if (error) g_error_free(error);
    return fail(ErrorKind::io, std::move(reason));
  }

 private:
  GInputStream* in_;
};

// The request's body as a pending body for the command handler; empty for
// a request without one. Called on the main thread.
PendingBody pending_body(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return {};
  // The BodyStream takes over the reference returned by WebKit, so nothing is released here.
  return PendingBody(BodyStream(in), announced_room(request));
}

// Copies the headers into plain strings that no longer depend on the request. A name sent twice
// gives two pairs.
std::vector<std::pair<std::string, std::string>> request_headers(WebKitURISchemeRequest* request) {
  std::vector<std::pair<std::string, std::string>> out;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  if (!h) return out;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, h);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&it, &name, &value)) out.emplace_back(name, value);
  return out;
}

// Gives the decoded path of an address, never empty; an unreadable address gives "/".
std::string path_of(const char* uri) {
  auto u = Url::parse(uri ? uri : "");
  if (!u) return "/";
  std::string path = u->rest;
  // The cut comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives "/a?b".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";
  gchar* decoded = g_uri_unescape_string(path.c_str(), nullptr);
  // Null means a malformed escape; the path is then used as it was written.
  if (decoded) {
    path = decoded;
    g_free(decoded);
  }
  return path;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const Manifest& m = g_app->manifest_;
  std::string path = path_of(webkit_uri_scheme_request_get_uri(request));
  if (path == "/") path = "/index.html";
  // The asset really served, which may differ from the requested path. The media type and the page
  // hashes below depend on it.
  std::string key = path;
  auto body = m.assets.get(key);
  // For "/clips" the loop tries "/clips.html", "/clips/index.html" and "/index.html" in turn. A
  // missing "/logo.png" has a dot and gets 404, so a broken image link does not receive a page.
  if (!body && path.rfind('.') == std::string::npos) {
    // Routes of the interface itself (no file extension) get the page shell.
    for (std::string candidate : {path + ".html", path + "/index.html", std::string("/index.html")}) {
      if ((body = m.assets.get(candidate))) {
        key = candidate;
        break;
      }
    }
  }
  SchemeResponse response;
  // Added before the 404 branch, so error answers carry these headers too.
  for (const auto& h : m.security.headers) response.headers.push_back(h);
  if (!body) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain");
    std::string text = "Not found: " + path;
    response.body.assign(text.begin(), text.end());
    return finish_request(request, std::move(response));
  }
  std::string_view mime = mime_type_for(key);
  response.headers.emplace_back("Content-Type", std::string(mime));
  // Only pages need the policy. It is built for each response with a new nonce and the hashes of
  // the page being served.
  if (mime == "text/html" && !m.security.csp.empty())
    response.headers.emplace_back("Content-Security-Policy",
                                  policy_for_page(m.security.csp, m.assets.page_hashes(key), random_nonce()));
  response.body = std::move(*body);
  finish_request(request, std::move(response));
}

// Answers a host operation that came through the ipc scheme: 200 with JSON or raw bytes, 400 with
// the error as JSON. It keeps the request alive until answered, and like MessageResponder answers
// once.
class IpcResponder final : public InvokeResponder {
 public:
  IpcResponder(WebKitURISchemeRequest* request, std::string origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)) {}
  ~IpcResponder() override {
    // A call dropped unanswered would otherwise leave the page's fetch pending.
    if (request_) reject("The call was dropped without an answer");
  }
  void resolve(json::Json value) override { send(200, "application/json", json::dump(value)); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    send(200, "application/octet-stream", std::string(bytes.begin(), bytes.end()));
  }
  void reject(json::Json error) override { send(400, "application/json", json::dump(error)); }

 private:
  void send(std::uint16_t status, const char* type, std::string body) {
    // Whoever finds request_ set takes it and clears it under the lock; later answers return
    // without effect.
    std::lock_guard lock(mutex_);
    if (!request_) return;
    WebKitURISchemeRequest* request = request_;
    request_ = nullptr;
    SchemeResponse r;
    r.status = status;
    // The page's origin is echoed so that its cross-origin fetch may read the answer; a request
    // without one gets "*".
    r.headers = {{"Content-Type", type}, {"Access-Control-Allow-Origin", origin_.empty() ? "*" : origin_}};
    r.body.assign(body.begin(), body.end());
    post_main([request, r = std::move(r)]() mutable {
      finish_request(request, std::move(r));
      // Gives back the reference taken in the constructor.
      g_object_unref(request);
    });
  }
  std::mutex mutex_;
  WebKitURISchemeRequest* request_;
  std::string origin_;
};

// ipc://localhost/<command>: host operations with a JSON body, and the
// program's own commands (JSON or raw body) for the command handler.
void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  auto headers = request_headers(request);
  std::string origin = header_value(headers, "Origin");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string path = path_of(webkit_uri_scheme_request_get_uri(request));
  std::string command = path.substr(1);
  // An OPTIONS request is a browser's preflight, not the call itself, so it must not run the
  // operation and takes the command road below.
  if (AccessAuthority::is_host_operation(command) && !(method && g_ascii_strcasecmp(method, "OPTIONS") == 0)) {
    auto responder = std::make_shared<IpcResponder>(request, origin);
    if (!view) return responder->reject("The call has no web view");
    auto body = read_body(request);
    // An empty body stands for a call without arguments.
    json::Json args = json::Json::object();
    if (!body.empty()) {
      auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      if (!doc) return responder->reject(doc.error().text);
      args = std::move(*doc);
    }
    return g_app->host_operation(view, command, std::move(args), responder);
  }
  IpcRequest ipc;
  ipc.method = method ? method : "GET";
  ipc.uri = webkit_uri_scheme_request_get_uri(request);
  ipc.headers = std::move(headers);
  // Handed over unread: the bridge reads a JSON body at once, here on the
  // main thread; a raw one is read by the router on the thread that runs
  // its command; a call refused on the way drops it unread.
  ipc.pending_body = pending_body(request);
  // Held for the answer, which may come later, and released inside finish. The handler therefore
  // has to call finish exactly once.
  g_object_ref(request);
  auto finish = [request](IpcResponse r) {
    post_main([request, r = std::move(r)]() mutable {
      finish_request(request,
                     SchemeResponse{static_cast<std::uint16_t>(r.status), std::move(r.headers), std::move(r.body)});
      g_object_unref(request);
    });
  };
  if (!view) {
    // The inner quotes make the body a JSON string, like the other refusals.
    std::string text = "\"The call has no web view\"";
    return finish(IpcResponse{403, {{"Content-Type", "application/json"}}, {text.begin(), text.end()}});
  }
  g_app->command(view, std::move(ipc), std::move(finish));
}

// Carries the answer of one of the program's own schemes. The handler may keep it and respond
// later from another thread; the first response counts, and dropping it gives 500 with an empty
// body.
class RequestResponder final : public SchemeResponder {
 public:
  explicit RequestResponder(WebKitURISchemeRequest* r) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~RequestResponder() override {
    if (request_) respond(SchemeResponse{500, {{"Content-Type", "text/plain"}}, {}});
  }
  void respond(SchemeResponse response) override {
    std::lock_guard lock(mutex_);
    if (!request_) return;
    WebKitURISchemeRequest* request = request_;
    request_ = nullptr;
    post_main([request, response = std::move(response)]() mutable {
      finish_request(request, std::move(response));
      g_object_unref(request);
    });
  }

 private:
  std::mutex mutex_;
  WebKitURISchemeRequest* request_;
};

void serve_program_scheme(WebKitURISchemeRequest* request, gpointer data) {
  // Points into the builder's list of schemes, as registered by make_context, so that list must
  // not change afterwards.
  auto& handler = *static_cast<SchemeHandler*>(data);
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(request);
  r.headers = request_headers(request);
  // Read completely, here on the main thread, before the handler starts.
  r.body = read_body(request);
  if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request))
    if (auto w = g_app->find(v)) r.webview_label = w->label_;
  handler(*g_app, std::move(r), std::make_shared<RequestResponder>(request));
}

// ---- the web view's signals -----------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // FALSE leaves other decisions, such as those about responses, to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  auto url = Url::parse(uri ? uri : "");
  auto w = g_app->find(view);
  // An unreadable address or an unknown view is refused without asking the plugins.
  bool allow = url.has_value() && w;
  if (allow) {
    for (auto& plugin : g_app->builder_.plugins) {
      // One plugin's refusal is enough and ends the questioning; plugins without a filter have no
      // say.
      if (plugin.on_navigation && !plugin.on_navigation(*w, *url)) {
        allow = false;
        break;
      }
    }
  }
  // The shell opens no second window: a new-window request is handled by
  // the filter above (outside addresses open in the browser) and goes no
  // further.
  if (!allow || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  auto w = g_app->find(view);
  if (!w) return;
  ProcessFailedKind kind = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? ProcessFailedKind::TerminatedByHost
                                                                          : ProcessFailedKind::RenderProcessExited;
  // Set before the handlers run, so a script or event they send is queued and starts the reload
  // instead of going to the dead process.
  w->process_gone = true;
  // Works on a copy, since a handler may register another one and so move the vector being walked.
  auto handlers = w->failure_handlers;
  for (auto& h : handlers) h(kind);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // At this point the new document has replaced the old one, so waiting scripts run in the new
  // page.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto w = g_app->find(view);
  if (!w || !w->process_gone) return;
  // Must be cleared before the scripts are evaluated, or eval would queue them again and start
  // another reload.
  w->process_gone = false;
  auto scripts = std::move(w->waiting_scripts);
  // A moved-from vector need not be empty, and eval relies on an empty queue to know that a reload
  // is due.
  w->waiting_scripts.clear();
  // A queued script that fails does not hold back the ones after it.
  for (auto& s : scripts) (void)w->eval(std::move(s));
}

// Prepares the default web context. It has to run before the first view is created, since that
// view loads from one of these schemes at once.
WebKitWebContext* make_context() {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_asset, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), serve_ipc, nullptr, nullptr);
  std::vector<std::string> schemes = {kAppScheme, std::string(kIpcScheme)};
  for (auto& [name, handler] : g_app->builder_.schemes) {
    // The handler's address is the callback's data, which is why the loop binds references and not
    // copies.
    webkit_web_context_register_uri_scheme(context, name.c_str(), serve_program_scheme, &handler, nullptr);
    schemes.push_back(name);
  }
  // Secure makes WebKit treat the schemes like https, and CORS-enabled lets the hxapp page fetch
  // from them under the usual header rules.
  for (const auto& s : schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  return context;
}

// Builds one window with its view, connects the signals and starts loading the page. The callbacks
// get raw pointers to the object, so the caller must keep the returned pointer.
std::shared_ptr<GtkWebWindow> create_window(GtkApp& app, WebKitWebContext* context, const WindowConfig& cfg) {
  auto w = std::make_shared<GtkWebWindow>(app, cfg.label);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  if (cfg.min_size) {
    GdkGeometry hints{};
    hints.min_width = cfg.min_size->first;
    hints.min_height = cfg.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
  gtk_window_set_role(GTK_WINDOW(window), cfg.label.c_str());
  if (cfg.background) {
    GtkCssProvider* css = gtk_css_provider_new();
    // Colours run from 0 to 255 but CSS alpha from 0 to 1, so an opaque 16, 16, 16 becomes
    // rgba(16,16,16,1). The doubled braces are fmt's way to write single ones.
    std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", cfg.background->r,
                                   cfg.background->g, cfg.background->b, cfg.background->a / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](std::string_view text) {
    std::string s(text);
    // Runs in the top frame only and before the page's own scripts; embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // Added first, so it also comes before the manifest's page scripts.
  add_script(kMediaPrimeScript);
  for (auto s : app.manifest_.page_scripts) add_script(s);

  // These three properties can be given only at construction, which is why the view is not made by
  // a plain constructor call and g_automation must be settled earlier.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", g_automation, nullptr));
  // The view holds its own reference, so the manager may still be used below.
  g_object_unref(content);
  w->view = WEBKIT_WEB_VIEW(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kMessageHandlerName).c_str(), nullptr);
  // The detail after the two colons has to be the name the handler was registered under, or the
  // signal never reaches the callback.
  g_signal_connect(content, "script-message-with-reply-received::halvex", G_CALLBACK(on_script_message), view);

  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (cfg.background) {
    // Shows until the page has painted, so the view does not flash in another colour over the
    // window.
    GdkRGBA rgba{cfg.background->r / 255.0, cfg.background->g / 255.0, cfg.background->b / 255.0,
                 cfg.background->a / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // Removes the view as a drop target, so files dragged onto it are not taken by the web view.
  if (!cfg.drag_drop) gtk_drag_dest_unset(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  // The page's window controls follow the window's size and state.
  g_signal_connect(window, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWebWindow*>(data);
                     // GTK sends this event for moves too; only a changed size is passed to the
                     // page.
                     if (e->width != self->last_width || e->height != self->last_height) {
                       self->last_width = e->width;
                       self->last_height = e->height;
                       self->emit_resized();
                     }
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(
      window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
        constexpr int kStates = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN;
        // Maximizing, minimizing and full screen are reported even if the size stays the same.
        // Other changes, such as focus, are not.
        if (e->changed_mask & kStates) static_cast<GtkWebWindow*>(data)->emit_resized();
        return FALSE;
      }),
      w.get());
  // A close the page handles itself is only announced to it.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     // Without the mark on the window, FALSE lets GTK destroy it. With the mark
                     // the window stays open and the page decides.
                     if (!g_object_get_data(G_OBJECT(widget), kCloseHandledKey)) return FALSE;
                     // Without a page to ask, the close goes on.
                     (void)static_cast<GtkWebWindow*>(data)->emit(kCloseRequestedEvent, json::Json::object());
                     return TRUE;
                   }),
                   w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkWebWindow*>(data);
                     // From here on, functions posted earlier for this window find null and do
                     // nothing.
                     self->window = nullptr;
                     self->view = nullptr;
                     // Closing the last window makes gtk_main return, and run() then ends with 0.
                     if (--self->app_.open_windows_ == 0) gtk_main_quit();
                   }),
                   w.get());
  ++app.open_windows_;
  std::string url = fmt::format("{}/{}", kAppOrigin, cfg.url);
  // Started after the signals are connected, so the first navigation passes on_decide_policy as
  // well. That happens later in the main loop, when run() has already listed the window in
  // windows_.
  webkit_web_view_load_uri(w->view, url.c_str());
  if (cfg.visible) gtk_widget_show(window);
  return w;
}

// WebDriver (WebKitWebDriver) starts the program with "--automation". Only
// builds made with HALVEX_ALLOW_AUTOMATION honour it, and only when the
// environment also says HALVEX_AUTOMATION=1; release builds ignore both.
bool automation_requested(int argc, char** argv) {
#ifdef HALVEX_ALLOW_AUTOMATION
  const char* env = std::getenv("HALVEX_AUTOMATION");
  if (!env || std::string_view(env) != "1") return false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") return true;
#else
  (void)argc;
  (void)argv;
#endif
  return false;
}

// A driver's session drives the main window's view, which was made for
// automation; the program opens no other views.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  auto w = g_app->find(std::string("main"));
  // Falls back to the first window when none is labelled "main". The result is null if that window
  // has been destroyed.
  if (!w && !g_app->windows_.empty()) w = g_app->windows_.front();
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_app->manifest_.package.name.c_str());
  const auto& v = g_app->manifest_.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for its view through this signal, so it must be connected before the driver's
  // first command.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
  log::info(kTarget, "automation session started");
}

}  // namespace

// Starts the program and returns its exit code when the last window has closed. The order of steps
// matters: main thread, app, single instance, GTK, automation, context, windows, setup, main loop.
int run(Builder builder, Manifest manifest, int argc, char** argv) {
  g_main_thread = std::this_thread::get_id();
  // Copied now because the manifest is moved into the app two lines below.
  const std::string identifier = manifest.identifier;
  static GtkApp* app = nullptr;
  app = new GtkApp(std::move(builder), std::move(manifest));  // lives as long as the process
  g_app = app;

  // Settled before GTK starts, so a second start hands over its arguments and ends without opening
  // the display.
  if (app->builder_.single_instance) {
    auto callback = [](SecondStart start) {
      log::debug(kTarget, "a later start handed over {} argument(s)", start.args.size());
      // The handler touches windows and so runs on the main thread, whichever thread reports the
      // later start.
      post_main([start = std::move(start)] { (*g_app->builder_.single_instance)(*g_app, start.args, start.cwd); });
    };
    auto acquired = SingleInstance::acquire(identifier, current_start(argc, argv), callback);
    if (!acquired) {
      std::fprintf(stderr, "error while running the application: %s\n", acquired.error().text.c_str());
      return 101;
    }
    if (acquired->first == SingleInstance::Role::Forwarded) return 0;
    app->instance_ = std::move(acquired->second);
  }
  // A link that started the program is its current link from the start, as
  // one handed over by a later start is: the page reads it with getCurrent.
  if (DeepLinkState* links = app->deep_link()) {
    // Read before gtk_init_check, which may remove options it knows from argv.
    if (auto url = links->take_from_args(current_start(argc, argv).args)) {
      log::info(kTarget, "the first start's deep link: {}", *url);
    }
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running the application: cannot open the display\n");
    return 101;
  }
  // The setting belongs to the whole program, so one dark window in the manifest makes all of them
  // prefer the dark theme.
  for (const auto& wc : app->manifest_.windows)
    if (wc.theme == Theme::Dark)
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (const Icon& icon = app->manifest_.default_icon; !icon.rgba.empty()) {
    // Refers to the icon's bytes without copying them, which works because the manifest lives as
    // long as the process.
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    // Eight bits for each of four channels, so a row takes width times 4 bytes: 128 for an icon 32
    // pixels wide.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  // Has to be known before the windows are made, since create_window passes it to each view.
  g_automation = automation_requested(argc, argv);
  WebKitWebContext* context = make_context();
  if (g_automation) {
    log::info(kTarget, "WebDriver automation allowed on the web context");
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  for (const auto& wc : app->manifest_.windows) app->windows_.push_back(create_window(*app, context, wc));

  // Runs with the windows already created, so it can find them by label, but before the main loop
  // handles any event.
  if (app->builder_.setup) {
    if (auto s = app->builder_.setup(*app); !s) {
      std::fprintf(stderr, "Failed to setup app: %s\n", s.error().text.c_str());
      return 101;
    }
  }
  gtk_main();
  return 0;
}

}  // namespace hx::shell::gtk
