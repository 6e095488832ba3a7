// The catalog of host-operation families: every operation of the window
// shell and its plugins with its allow-/deny- permissions and default set,
// and the main window's capability over it.

#include "app/manifest/manifest.h"

namespace hx::app {
namespace {

using shell::Family;
using shell::family_by_naming_rule;
using shell::Permission;

// Turns operation names into the references a default set is made of, in the order given: a stem
// of remove-at comes out as allow-remove-at. It uses the shell's own permission_stem, so that
// these strings follow the shell's spelling. Names are not compared with any family's operation
// list here, so a caller has to keep its two lists in step. An empty list gives an empty result.
std::vector<std::string> allow_all(const std::vector<std::string>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back("allow-" + shell::permission_stem(op));
  return out;
}

}  // namespace

// Builds the whole catalog afresh on each call. A key is the family part of a reference:
// "core:window" with "allow-close" is what main_capability() writes as "core:window:allow-close".
// Each family gives its operations first, with underscores, and then the members of its default
// set, with hyphens. A new operation therefore does not join the default set until it is added to
// the second list as well.
shell::Catalog host_operation_catalog() {
  shell::Catalog c;

  // This family has no operations of its own; its default set gathers the default sets of the nine
  // core:* families below. These references carry the full family name because they point outside
  // this family, whereas the lists below name permissions of their own family without a prefix. A
  // renamed core:* key has to be changed here too.
  c["core"] = family_by_naming_rule({}, {"core:path:default", "core:event:default", "core:window:default",
                                         "core:webview:default", "core:app:default", "core:image:default",
                                         "core:resources:default", "core:menu:default", "core:tray:default"});

  // Eight of the fifteen operations are granted by default: the name, version, identifier, bundle
  // and toolkit queries, the multiple-windows query and the two listener calls. Hiding or showing
  // the application, its theme, the dock, the default icon and the data stores have to be granted
  // by name.
  c["core:app"] = family_by_naming_rule(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
       "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
       "supports_multiple_windows", "toolkit_version", "version"},
      {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier", "allow-bundle-type",
       "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"});

  // All four operations are in the default set, so a window holding it can both listen and emit.
  c["core:event"] = family_by_naming_rule({"emit", "emit_to", "listen", "unlisten"},
                                          {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});

  // The default set covers every operation of the family. The two lists differ only in order, so
  // an added operation belongs in both.
  c["core:image"] = family_by_naming_rule({"from_bytes", "from_path", "new", "rgba", "size"},
                                          allow_all({"new", "from_bytes", "from_path", "rgba", "size"}));

  // All twenty-two operations are granted by default, including the ones whose names end in nsapp.
  // The first list is alphabetical and the second is not, so compare them by content when changing
  // either.
  c["core:menu"] = family_by_naming_rule({"append",
                                          "create_default",
                                          "get",
                                          "insert",
                                          "is_checked",
                                          "is_enabled",
                                          "items",
                                          "new",
                                          "popup",
                                          "prepend",
                                          "remove",
                                          "remove_at",
                                          "set_accelerator",
                                          "set_as_app_menu",
                                          "set_as_help_menu_for_nsapp",
                                          "set_as_window_menu",
                                          "set_as_windows_menu_for_nsapp",
                                          "set_checked",
                                          "set_enabled",
                                          "set_icon",
                                          "set_text",
                                          "text"},
                                         allow_all({"new",
                                                    "append",
                                                    "prepend",
                                                    "insert",
                                                    "remove",
                                                    "remove_at",
                                                    "items",
                                                    "get",
                                                    "popup",
                                                    "create_default",
                                                    "set_as_app_menu",
                                                    "set_as_window_menu",
                                                    "text",
                                                    "set_text",
                                                    "is_enabled",
                                                    "set_enabled",
                                                    "set_accelerator",
                                                    "set_as_windows_menu_for_nsapp",
                                                    "set_as_help_menu_for_nsapp",
                                                    "is_checked",
                                                    "set_checked",
                                                    "set_icon"}));

  // Every one of the eight operations is in the default set; the second list holds the same names
  // in another order.
  c["core:path"] = family_by_naming_rule(
      {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
      allow_all(
          {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}));

  // With a single operation, the default set is simply the permission to close a resource.
  c["core:resources"] = family_by_naming_rule({"close"}, {"allow-close"});

  // All twelve operations are granted by default. Through core:default this reaches any window
  // whose capability lists that reference, so an operation added to both lists is granted there as
  // well.
  c["core:tray"] = family_by_naming_rule(
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
       "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
      allow_all({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                 "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                 "set_show_menu_on_left_click"}));

  // Only four of the eighteen operations are granted by default: listing the web views, reading
  // position and size, and the internal devtools toggle. Creating, closing, moving, resizing,
  // zooming, printing and clearing browsing data stay out and need a permission of their own.
  c["core:webview"] = family_by_naming_rule(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
       "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
       "webview_hide", "webview_position", "webview_show", "webview_size"},
      {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"});

  // The default set is made of queries, with one exception, internal_toggle_maximize. The
  // operations that change a window, such as close, minimize, set_focus or the plain
  // toggle_maximize, are left out of it, which is why main_capability() adds the ones the main
  // window needs one by one.
  c["core:window"] = family_by_naming_rule({"activity_name",
                                            "available_monitors",
                                            "center",
                                            "close",
                                            "create",
                                            "current_monitor",
                                            "cursor_position",
                                            "destroy",
                                            "get_all_windows",
                                            "hide",
                                            "inner_position",
                                            "inner_size",
                                            "internal_toggle_maximize",
                                            "is_always_on_top",
                                            "is_closable",
                                            "is_decorated",
                                            "is_enabled",
                                            "is_focused",
                                            "is_fullscreen",
                                            "is_maximizable",
                                            "is_maximized",
                                            "is_minimizable",
                                            "is_minimized",
                                            "is_resizable",
                                            "is_visible",
                                            "maximize",
                                            "minimize",
                                            "monitor_from_point",
                                            "outer_position",
                                            "outer_size",
                                            "primary_monitor",
                                            "request_user_attention",
                                            "scale_factor",
                                            "scene_identifier",
                                            "set_always_on_bottom",
                                            "set_always_on_top",
                                            "set_background_color",
                                            "set_badge_count",
                                            "set_badge_label",
                                            "set_closable",
                                            "set_content_protected",
                                            "set_cursor_grab",
                                            "set_cursor_icon",
                                            "set_cursor_position",
                                            "set_cursor_visible",
                                            "set_decorations",
                                            "set_effects",
                                            "set_enabled",
                                            "set_focus",
                                            "set_focusable",
                                            "set_fullscreen",
                                            "set_icon",
                                            "set_ignore_cursor_events",
                                            "set_max_size",
                                            "set_maximizable",
                                            "set_min_size",
                                            "set_minimizable",
                                            "set_overlay_icon",
                                            "set_position",
                                            "set_progress_bar",
                                            "set_resizable",
                                            "set_shadow",
                                            "set_simple_fullscreen",
                                            "set_size",
                                            "set_size_constraints",
                                            "set_skip_taskbar",
                                            "set_theme",
                                            "set_title",
                                            "set_title_bar_style",
                                            "set_visible_on_all_workspaces",
                                            "show",
                                            "start_dragging",
                                            "start_resize_dragging",
                                            "theme",
                                            "title",
                                            "toggle_maximize",
                                            "unmaximize",
                                            "unminimize"},
                                           {"allow-get-all-windows",    "allow-scale-factor",
                                            "allow-inner-position",     "allow-outer-position",
                                            "allow-inner-size",         "allow-outer-size",
                                            "allow-is-fullscreen",      "allow-is-minimized",
                                            "allow-is-maximized",       "allow-is-focused",
                                            "allow-is-decorated",       "allow-is-resizable",
                                            "allow-is-maximizable",     "allow-is-minimizable",
                                            "allow-is-closable",        "allow-is-visible",
                                            "allow-is-enabled",         "allow-title",
                                            "allow-current-monitor",    "allow-primary-monitor",
                                            "allow-monitor-from-point", "allow-available-monitors",
                                            "allow-cursor-position",    "allow-theme",
                                            "allow-is-always-on-top",   "allow-activity-name",
                                            "allow-scene-identifier",   "allow-internal-toggle-maximize"});

  // Only reading the current link is granted by default; registering, unregistering and asking
  // whether a scheme is registered are not.
  c["deep-link"] =
      family_by_naming_rule({"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"});

  {
    // Held in a local first, because the aliases below have to be added before the family is moved
    // into the catalog.
    Family dialog = family_by_naming_rule({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
    // "ask" and "confirm" are further names of the message operation.
    for (const char* alias : {"ask", "confirm"}) {
      // The second field lists the operations allowed and the third those denied. There is no ask
      // operation to name, so allow-ask lists message, the same operation that allow-message
      // stands for.
      dialog.permissions[std::string("allow-") + alias] =
          Permission{std::string("allow-") + alias, {"message"}, {}, {}, {}};
      // The mirror case: message sits in the denied list, so deny-confirm is aimed at the message
      // operation itself and not only at confirmations.
      dialog.permissions[std::string("deny-") + alias] =
          Permission{std::string("deny-") + alias, {}, {"message"}, {}, {}};
    }
    // The local is moved from here, so any further permission has to be added above this line.
    c["dialog"] = std::move(dialog);
  }

  // main_capability() lists no reference to this family.
  c["log"] = family_by_naming_rule({"log"}, {"allow-log"});

  {
    // The third default, allow-default-urls, matches no operation, so it is added by hand below;
    // the default set would otherwise name a permission with no entry in this family.
    Family opener = family_by_naming_rule({"open_path", "open_url", "reveal_item_in_dir"},
                                          {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
    // Both operation lists stay empty: this permission allows no operation by itself and only
    // carries the address patterns added next.
    Permission urls{"allow-default-urls", {}, {}, {}, {}};
    // Each pattern becomes a separate scope entry under the key "url", the same shape
    // main_capability() uses for its own narrower scope.
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
      urls.scope_allow.push_back(json::Json{{"url", pattern}});
    // The map key repeats the permission's own identifier, as with the dialog aliases; keep the
    // two equal when renaming.
    opener.permissions["allow-default-urls"] = std::move(urls);
    c["opener"] = std::move(opener);
  }

  // All four operations are in the default set, so updater:default alone lets a window check for,
  // download and install an update.
  c["updater"] =
      family_by_naming_rule({"check", "download", "download_and_install", "install"},
                            {"allow-check", "allow-download", "allow-install", "allow-download-and-install"});
  return c;
}

// Lists what the main window may do, as references into host_operation_catalog(). Each one is a
// family key, a colon, and either "default" or a permission name, so a rename in the catalog has
// to be repeated here.
std::vector<shell::CapabilityEntry> main_capability() {
  std::vector<shell::CapabilityEntry> e;
  // Adds a reference without a scope of its own. The opener entry at the end bypasses this helper
  // because it has to carry one.
  auto add = [&](std::string ref) { e.push_back({std::move(ref), std::nullopt}); };
  // This reference already brings in the default sets of the app, event and window families listed
  // next, so removing one of those three lines alone does not withdraw its permissions.
  add("core:default");
  add("core:app:default");
  add("core:event:default");
  add("core:window:default");
  // Version and name are also in the default set of core:app, so these two entries restate grants
  // made above.
  add("core:app:allow-version");
  add("core:app:allow-name");
  // Apart from allow-is-maximized, which the window default set already holds, these are the
  // state-changing permissions that set leaves out. The loop puts the family in front, so
  // "allow-close" is added as "core:window:allow-close".
  for (const char* p : {"allow-is-maximized", "allow-close", "allow-destroy", "allow-minimize", "allow-set-focus",
                        "allow-start-dragging", "allow-start-resize-dragging", "allow-toggle-maximize"})
    add(std::string("core:window:") + p);
  // The default set already holds message, save and open; the two entries after it name open and
  // save again.
  add("dialog:default");
  add("dialog:allow-open");
  add("dialog:allow-save");
  // Grants get_current only, as that is the whole default set of the family.
  add("deep-link:default");
  add("updater:default");
  // Web addresses only: the mailto and tel patterns of allow-default-urls are not repeated here.
  shell::Scope urls;
  urls.allow = {json::Json{{"url", "http://*"}}, json::Json{{"url", "https://*"}}};
  // The single permission is listed instead of opener:default, which would also bring in
  // reveal-item-in-dir and the wider address list. The scope is moved into the entry, so it has to
  // be complete by this point.
  e.push_back({"opener:allow-open-url", std::move(urls)});
  return e;
}

}  // namespace hx::app
