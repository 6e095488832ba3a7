/*
 * Carries out the host operations a page asks for, on the GTK window the call came from or on the
 * application. run_host_operation picks a handler by plugin and operation name, and the handler
 * reads its arguments from the call's JSON and answers through the call's responder. Most
 * operations answer before they return. The message box and the file chooser answer later from
 * their "response" signal, so they keep their own shared hold on the responder after the HostCall
 * is gone. A name that no branch takes ends in a rejection that quotes it.
 */
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "platform/gtk/host_ops.h"
#include "platform/opener.h"
#include "platform/shell/url.h"

namespace hx::shell::gtk {
namespace {

// Gives the fallback when args is not an object, the key is missing or the value is not a string,
// so callers need no checks of their own. The key is read only after contains has confirmed it.
std::string arg_text(const json::Json& args, const char* key, std::string fallback = {}) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return fallback;
}

// A missing key and a value of another type both count as false; the number 1 or the text "true"
// does not switch an option on.
bool arg_bool(const json::Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// "East" has no line of its own: it shares the last return with an empty or unknown direction.
GdkWindowEdge edge_of(const std::string& direction) {
  if (direction == "North") return GDK_WINDOW_EDGE_NORTH;
  if (direction == "South") return GDK_WINDOW_EDGE_SOUTH;
  if (direction == "West") return GDK_WINDOW_EDGE_WEST;
  if (direction == "NorthEast") return GDK_WINDOW_EDGE_NORTH_EAST;
  if (direction == "NorthWest") return GDK_WINDOW_EDGE_NORTH_WEST;
  if (direction == "SouthEast") return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (direction == "SouthWest") return GDK_WINDOW_EDGE_SOUTH_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

// The pointer's position on the screen, for drags that a page starts.
bool pointer_position(GtkWindow* window, int& x, int& y) {
  // Each step can come back null, for instance on a seat without a pointer. On false, x and y keep
  // the caller's values; on true they are root window coordinates, which the GTK drag calls
  // expect.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

// The GdkWindow exists only once the widget is realized; before that every flag reads as false.
bool window_state(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  return gw && (gdk_window_get_state(gw) & flag);
}

// GTK measures in logical pixels and the answer is in device pixels: an 800 by 600 window at scale
// factor 2 is reported as 1600 by 1200.
json::Json size_of(GtkWindow* window) {
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return json::Json{{"width", w * scale}, {"height", h * scale}};
}

// Scaled like size_of, so that positions and sizes given to a page share one unit.
json::Json position_of(GtkWindow* window) {
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return json::Json{{"x", x * scale}, {"y", y * scale}};
}

// Branches that only act fall through to the shared null answer at the end, while those with a
// value, a rejection or their own answer return early. A new branch must do one or the other, or
// the call would be answered twice.
void window_operation(HostCall& call) {
  GtkWindow* w = call.window;
  const std::string& op = call.operation;
  auto& r = *call.responder;
  if (!w) return r.reject("The calling window is gone");
  if (op == "minimize") {
    gtk_window_iconify(w);
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  } else if (op == "close") {
    // Unlike destroy, this asks the window to close through its delete event, so a handler of that
    // event can still keep it open.
    gtk_window_close(w);
  } else if (op == "destroy") {
    // Past any close handler of the page: the page calls this once its own
    // work before closing is done.
    r.resolve(nullptr);
    // The answer has already gone out above, while the window and its contents still exist.
    // Returning here skips the shared answer below.
    gtk_widget_destroy(GTK_WIDGET(w));
    return;
  } else if (op == "set_focus") {
    gtk_window_present(w);
  } else if (op == "start_dragging") {
    int x = 0, y = 0;
    if (!pointer_position(w, x, y)) return r.reject("No pointer to drag the window with");
    // The 1 is the primary mouse button, the one taken to be held down during the drag.
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "start_resize_dragging") {
    int x = 0, y = 0;
    if (!pointer_position(w, x, y)) return r.reject("No pointer to resize the window with");
    gtk_window_begin_resize_drag(w, edge_of(arg_text(call.args, "value")), 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "is_maximized") {
    return r.resolve(static_cast<bool>(gtk_window_is_maximized(w)));
  } else if (op == "is_minimized") {
    return r.resolve(window_state(w, GDK_WINDOW_STATE_ICONIFIED));
  } else if (op == "is_fullscreen") {
    return r.resolve(window_state(w, GDK_WINDOW_STATE_FULLSCREEN));
  } else if (op == "is_focused") {
    return r.resolve(static_cast<bool>(gtk_window_is_active(w)));
  } else if (op == "is_visible") {
    return r.resolve(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
  } else if (op == "is_decorated") {
    return r.resolve(static_cast<bool>(gtk_window_get_decorated(w)));
  } else if (op == "is_resizable") {
    return r.resolve(static_cast<bool>(gtk_window_get_resizable(w)));
  } else if (op == "is_maximizable" || op == "is_minimizable" || op == "is_closable" || op == "is_enabled") {
    // Fixed answers that do not look at the window.
    return r.resolve(true);
  } else if (op == "is_always_on_top") {
    return r.resolve(window_state(w, GDK_WINDOW_STATE_ABOVE));
  } else if (op == "title") {
    // GTK returns null for a window without a title, and a std::string must not be built from
    // null.
    const char* t = gtk_window_get_title(w);
    return r.resolve(std::string(t ? t : ""));
  } else if (op == "scale_factor") {
    return r.resolve(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
  } else if (op == "inner_size" || op == "outer_size") {
    return r.resolve(size_of(w));
  } else if (op == "inner_position" || op == "outer_position") {
    return r.resolve(position_of(w));
  } else if (op == "theme") {
    // g_object_get writes a whole gboolean, which is an int, through this pointer; a C++ bool
    // would be too small for it.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return r.resolve(dark ? "dark" : "light");
  } else {
    return r.reject(fmt::format("plugin:window|{} is not available on this platform", op));
  }
  r.resolve(nullptr);
}

// A message box that does not block the page: the call is answered when the
// box closes.
void dialog_message(HostCall& call) {
  std::string text = arg_text(call.args, "message");
  std::string title = arg_text(call.args, "title");
  // The text goes in as an argument to "%s" so that a percent sign in it, as in "100% done", is
  // shown and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(call.window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // A signal handler takes only a raw pointer, so a shared_ptr on the heap keeps the responder
  // alive until the box closes. The closure's destroy function deletes it when the handler is
  // disconnected, which destroying the dialog brings about.
  auto* responder = new std::shared_ptr<InvokeResponder>(call.responder);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
        (*static_cast<std::shared_ptr<InvokeResponder>*>(data))->resolve("Ok");
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      responder, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<InvokeResponder>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Serves both open and save. Saving ignores "directory" and "multiple", and choosing a folder wins
// over choosing a file.
void dialog_file(HostCall& call, bool save) {
  const bool directory = !save && arg_bool(call.args, "directory");
  const bool multiple = !save && arg_bool(call.args, "multiple");
  std::string title = arg_text(call.args, "title", save ? "Save" : "Open");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), call.window,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
      nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  std::string default_path = arg_text(call.args, "defaultPath");
  if (!default_path.empty()) {
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, default_path.c_str());
    } else if (save) {
      // The file to save may not exist yet, so folder and name are set apart: "/tmp/out/a.txt"
      // opens "/tmp/out" with "a.txt" filled in. If that folder is missing, only the name is used.
      gchar* base = g_path_get_basename(default_path.c_str());
      gchar* dir = g_path_get_dirname(default_path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
      gtk_file_chooser_set_current_name(fc, base);
      g_free(base);
      g_free(dir);
    } else {
      gtk_file_chooser_set_filename(fc, default_path.c_str());
    }
  }
  if (call.args.is_object() && call.args.contains("filters") && call.args["filters"].is_array()) {
    for (const auto& f : call.args["filters"]) {
      // Entries that are not objects are skipped, and the remaining filters still apply.
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, arg_text(f, "name").c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      // The chooser takes over the filter's floating reference, so there is nothing to release
      // here. An extension "png" has become the pattern "*.png".
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  struct Pending {
    std::shared_ptr<InvokeResponder> responder;
    bool multiple;
  };
  // Owned by the response handler, which puts it in a unique_ptr and so frees it on return. The
  // handler must therefore run no more than once for each chooser.
  auto* pending = new Pending{call.responder, multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     // Stays null when the user cancels, which is how a page tells that from a
                     // choice.
                     json::Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       json::Json list = json::Json::array();
                       for (GSList* it = files; it; it = it->next) {
                         list.push_back(std::string(static_cast<char*>(it->data)));
                         // The list and its strings belong to the caller: each name is freed after
                         // being copied, and the list itself after the loop.
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       // With "multiple" the page gets an array even for a single file; otherwise
                       // it gets a plain string.
                       if (p->multiple)
                         answer = list;
                       else if (!list.empty())
                         answer = list[0];
                     }
                     p->responder->resolve(answer);
                     // A native chooser is not a widget that GTK keeps for us, so this drops the
                     // reference taken at creation. It comes last because the file names are read
                     // from the chooser.
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Opens an address with the user's default handler (http, https and mailto
// only).
Status open_url_outside(const std::string& url) { return platform::system_opener()->open_url(url); }

// One matching scope among the grants is enough. With no scopes, or only null ones, the address is
// rejected before the opener is reached.
void opener_open_url(HostCall& call) {
  std::string url = arg_text(call.args, "url");
  bool allowed = false;
  for (const Scope* s : call.scopes)
    if (s && url_scope_allows(*s, url)) allowed = true;
  if (!allowed) return call.responder->reject(fmt::format("Not allowed to open url {}", url));
  if (auto s = open_url_outside(url); !s) return call.responder->reject(s.error().text);
  call.responder->resolve(nullptr);
}

}  // namespace

// Takes the call by value, so the references below hold until it returns. An unknown operation of
// a known plugin leaves its block and reaches the rejection at the end.
void run_host_operation(HostCall call) {
  auto& r = *call.responder;
  const std::string& plugin = call.plugin;
  const std::string& op = call.operation;
  if (plugin == "window") return window_operation(call);
  if (plugin == "app") {
    const Manifest& m = call.app->manifest();
    if (op == "name") return r.resolve(m.package.name);
    if (op == "version") return r.resolve(m.version);
    if (op == "identifier") return r.resolve(m.identifier);
    if (op == "toolkit_version")
      return r.resolve(fmt::format("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                                   gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
                                   webkit_get_micro_version()));
    if (op == "supports_multiple_windows") return r.resolve(false);
  }
  if (plugin == "event") {
    if (op == "listen" || op == "unlisten") {
      // A page that listens to close requests decides itself when its
      // window goes (it destroys it); until then a close only tells it.
      if (call.window && arg_text(call.args, "event") == kCloseRequestedEvent)
        g_object_set_data(G_OBJECT(call.window), kCloseHandledKey, GINT_TO_POINTER(op == "listen" ? 1 : 0));
      return r.resolve(nullptr);
    }
    if (op == "emit" || op == "emit_to") {
      std::string event = arg_text(call.args, "event");
      if (event.empty()) return r.reject("An event needs a name");
      json::Json payload = call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : json::Json();
      // A page that is gone cannot hear the event; the call itself succeeded.
      (void)call.app->emit(event, payload);
      return r.resolve(nullptr);
    }
  }
  if (plugin == "deep-link" && op == "get_current") {
    DeepLinkState* links = call.app->deep_link();
    // Having no deep link state and having no current links look the same to the page: both give
    // null, not an empty array.
    auto current = links ? links->current() : std::vector<std::string>{};
    return current.empty() ? r.resolve(nullptr) : r.resolve(json::Json(current));
  }
  if (plugin == "dialog") {
    if (op == "message") return dialog_message(call);
    if (op == "open") return dialog_file(call, false);
    if (op == "save") return dialog_file(call, true);
  }
  if (plugin == "opener" && op == "open_url") return opener_open_url(call);
  r.reject(fmt::format("plugin:{}|{} is not available on this platform", plugin, op));
}

}  // namespace hx::shell::gtk
