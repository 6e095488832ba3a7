/*
 * Pins the program's built-in manifest and the permission tables derived from it, so a change in
 * either shows up as a failed test. The manifest tests read plain settings from the result of
 * app_context. The catalog test checks the families of operations with their permissions and
 * default sets, which is the raw material for grants. The two grant tests then look at the
 * manifest's authority, first as stored tables and then as answers given to callers. The counts
 * depend on each other, so adding an operation or a permission usually means updating several of
 * them.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/manifest/manifest.h"

namespace hx::app {
namespace {

using shell::Caller;
using shell::ContentOrigin;

// Builds the manifest from an empty asset set and moves it out of the result, so each test owns a
// fresh one. On failure the error's text is added to the test output.
shell::Manifest build() {
  auto m = app_context(shell::AssetSet());
  EXPECT_TRUE(m) << (m ? "" : m.error().text);
  return std::move(*m);
}

TEST(Manifest, IdentityWindowAndPluginSettings) {
  shell::Manifest m = build();
  EXPECT_EQ(m.product_name, "Halvex");
  EXPECT_EQ(m.version, "26.11.1");
  EXPECT_EQ(m.identifier, "com.halvex.app");
  EXPECT_EQ(m.package.version.major, 26u);
  EXPECT_EQ(m.package.version.minor, 11u);
  EXPECT_EQ(m.package.version.patch, 1u);
  EXPECT_TRUE(m.package.version.pre.empty() && m.package.version.build.empty());
  EXPECT_EQ(m.dev_url.href, "http://localhost:1420/");
  ASSERT_EQ(m.windows.size(), 1u);
  const auto& w = m.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Halvex");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1100, 700));
  // The minimum equals the opening size, so the user can enlarge the window but not shrink it
  // below 1100 by 700.
  EXPECT_EQ(w.min_size, std::optional(std::pair(1100, 700)));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.drag_drop);
  ASSERT_TRUE(w.background);
  // The same colour that the web view is given as its default background in window_glue_test.cpp;
  // change both together.
  EXPECT_EQ(std::tuple(w.background->r, w.background->g, w.background->b, w.background->a), std::tuple(1, 4, 9, 255));
  // The vector comparison covers order as well as content. Browsers give a page cross-origin
  // isolation only when both headers are present with suitable values, so dropping either one
  // loses it.
  EXPECT_EQ(m.security.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Cross-Origin-Embedder-Policy", "credentialless"},
                                                              {"Cross-Origin-Opener-Policy", "same-origin"}}));
  EXPECT_EQ(m.plugins.size(), 2u);
  EXPECT_EQ(m.plugins.at("deep-link"), (json::Json{{"desktop", {{"schemes", {"halvex"}}}}}));
  const auto& up = m.plugins.at("updater");
  // Must stop the test on failure, because the next line reads element 0.
  ASSERT_EQ(up["endpoints"].size(), 1u);
  std::string endpoint = up["endpoints"][0];
  // Only the scheme and the tail of the endpoint are compared; the host in between is left open.
  // The double-brace placeholders must still be unexpanded in the manifest.
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(
      endpoint.ends_with("/api/app-updates/check/{{target}}/{{arch}}/{{current_version}}"
                         "?channel=stable&product=halvex"));
  EXPECT_EQ(up["windows"], (json::Json{{"installMode", "passive"}}));
  EXPECT_EQ(m.page_scripts.size(), 6u);
  // 4096 bytes are 32 x 32 pixels of 4 bytes each. Index 3 is therefore the alpha byte of the
  // first pixel.
  EXPECT_EQ(m.default_icon.rgba.size(), 4096u);
  EXPECT_EQ(m.default_icon.width, 32u);
  EXPECT_EQ(m.default_icon.rgba[3], 0);  // top-left pixel transparent
}

// Compares the whole policy as one string, so the order of directives and the spacing count too.
// The adjacent literals join into one, and a directive's last piece needs its trailing "; " unless
// it is the final directive. Browsers that know style-src-elem and style-src-attr use them in
// place of style-src for elements and attributes, so a new style source belongs in both style-src
// and style-src-elem.
TEST(Manifest, ContentSecurityPolicyText) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; "
            "script-src 'self' 'unsafe-eval' blob: https://kelvra-models.localhost; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "style-src-elem 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "style-src-attr 'unsafe-inline'; "
            "font-src 'self' data: https://fonts.gstatic.com; "
            "media-src 'self' asset: kelvra-media: http://asset.localhost https://asset.localhost "
            "http://kelvra-media.localhost https://kelvra-media.localhost blob: data: http://127.0.0.1:*; "
            "connect-src 'self' ipc: asset: kelvra-media: kelvra-models: http://ipc.localhost https://ipc.localhost "
            "http://asset.localhost https://asset.localhost http://kelvra-media.localhost "
            "https://kelvra-media.localhost http://kelvra-models.localhost https://kelvra-models.localhost "
            "https://*.googleapis.com https://* wss://* ws://localhost:* http://localhost:*; "
            "img-src 'self' asset: kelvra-media: http://asset.localhost https://asset.localhost "
            "http://kelvra-media.localhost https://kelvra-media.localhost blob: data: https://*; "
            "frame-src 'none'; child-src 'none'; "
            "worker-src 'self' 'unsafe-eval' blob: https://kelvra-models.localhost");
}

TEST(Catalog, FamiliesOperationsPermissionsAndDefaultSets) {
  shell::Catalog c = host_operation_catalog();
  struct Row {
    const char* family;
    std::size_t operations, permissions, default_members;
  };
  // Permissions are twice the operations, except in two rows. In dialog, 3 operations give 6, and
  // ask and confirm in allow- and deny- form bring 4 more, making 10. In opener, 3 operations give
  // 6, and the scope-only allow-default-urls makes 7. The 9 default members of core match the
  // number of core: rows below it.
  const Row rows[] = {
      {"core", 0, 0, 9},
      {"core:app", 15, 30, 8},
      {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},
      {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1},
      {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4},
      {"core:window", 78, 156, 28},
      {"deep-link", 4, 8, 1},
      {"dialog", 3, 10, 3},
      {"log", 1, 2, 1},
      {"opener", 3, 7, 3},
      {"updater", 4, 8, 4},
  };
  // Together with the contains check on each row, this size proves that the catalog has no family
  // beyond those listed.
  ASSERT_EQ(c.size(), 15u);
  std::size_t total = 0;
  for (const auto& r : rows) {
    ASSERT_TRUE(c.contains(r.family)) << r.family;
    const auto& f = c.at(r.family);
    EXPECT_EQ(f.operations().size(), r.operations) << r.family;
    EXPECT_EQ(f.permissions.size(), r.permissions) << r.family;
    EXPECT_EQ(f.default_set.members.size(), r.default_members) << r.family;
    total += f.permissions.size();
    // A default set may only hand out access; a deny- member in it would take operations away from
    // whoever includes the set.
    for (const auto& m : f.default_set.members) EXPECT_FALSE(m.starts_with("deny-")) << r.family << " " << m;
  }
  EXPECT_EQ(total, 361u);

  // The same identifier means a different operation in each family.
  EXPECT_EQ(c.at("core:resources").permissions.at("allow-close").allow, std::vector<std::string>{"close"});
  EXPECT_EQ(c.at("core:window").permissions.at("allow-close").allow, std::vector<std::string>{"close"});
  // Expands a reference into the names of its operations. The set merges repeats, and family names
  // and scopes are dropped, so a permission that carries only a scope gives an empty set.
  auto ops_of = [&](const char* ref) {
    std::set<std::string> out;
    auto expanded = shell::expand_reference(c, ref);
    EXPECT_TRUE(expanded) << ref;
    for (const auto& o : *expanded) out.insert(o.operation);
    return out;
  };
  auto window_default = ops_of("core:window:default");
  EXPECT_EQ(window_default.size(), 28u);
  // The default set leaves out the calls that close, move or resize the window. The main window
  // has to be granted these separately, as the `added` list in the next test shows.
  for (const char* op : {"close", "destroy", "minimize", "toggle_maximize", "start_dragging", "start_resize_dragging"})
    EXPECT_FALSE(window_default.contains(op)) << op;
  // A different operation from toggle_maximize, which was just checked to be absent.
  EXPECT_TRUE(window_default.contains("internal_toggle_maximize"));
  for (const auto& op : window_default) EXPECT_FALSE(op.starts_with("set_")) << op;
  EXPECT_EQ(ops_of("core:webview:default"), (std::set<std::string>{"get_all_webviews", "webview_position",
                                                                   "webview_size", "internal_toggle_devtools"}));
  // Ask, confirm and message are three permission names for one operation. Allowing any of them
  // allows message, and the deny- forms below likewise all name message.
  for (const char* p : {"dialog:allow-ask", "dialog:allow-confirm", "dialog:allow-message"})
    EXPECT_EQ(ops_of(p), std::set<std::string>{"message"}) << p;
  for (const char* p : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(c.at("dialog").permissions.at(p).deny, std::vector<std::string>{"message"});
    EXPECT_TRUE(c.at("dialog").permissions.at(p).allow.empty());
  }
  // This permission grants no operation. It contributes only URL patterns, which limit what an
  // opener operation may be used on.
  EXPECT_TRUE(ops_of("opener:allow-default-urls").empty());
  const auto& urls = c.at("opener").permissions.at("allow-default-urls").scope_allow;
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_EQ(urls[0], (json::Json{{"url", "mailto:*"}}));
  EXPECT_EQ(urls[3], (json::Json{{"url", "https://*"}}));
  // Two operations come from three default members, since allow-default-urls adds none.
  EXPECT_EQ(ops_of("opener:default"), (std::set<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_EQ(ops_of("deep-link:default"), std::set<std::string>{"get_current"});
  EXPECT_EQ(ops_of("log:default"), std::set<std::string>{"log"});
}

// Checks the stored grants: `allowed` maps a key such as "plugin:app|name" to the list of grants
// that cover it. A key can be covered several times, so the number of keys (108) and the number of
// grants (153) are checked apart.
TEST(Grants, TablesOfTheMainWindow) {
  shell::Manifest m = build();
  const auto& g = m.authority->grants();
  EXPECT_EQ(g.allowed.size(), 108u);
  std::size_t grants = 0;
  std::map<std::string, std::size_t> per_plugin;
  for (const auto& [key, list] : g.allowed) {
    grants += list.size();
    // Cuts the plugin name out of the key: 7 is the length of "plugin:". In "plugin:app|name" the
    // bar is at index 10, so 3 characters are taken, giving "app". The core: prefix of the
    // catalog's family names does not appear in these keys.
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    for (const auto& grant : list) {
      ASSERT_EQ(grant.windows.size(), 1u);
      ASSERT_EQ(grant.webviews.size(), 1u);
      EXPECT_EQ(grant.windows[0].pattern(), "main");
      EXPECT_FALSE(grant.remote_origin);
      // open_url is the one key whose grant points to a scope; its number 1 is the key looked up
      // in g.scopes further down.
      EXPECT_EQ(grant.scope, key == "plugin:opener|open_url" ? std::optional<std::uint64_t>(1) : std::nullopt) << key;
    }
  }
  EXPECT_EQ(grants, 153u);
  // These counts add up to the 108 keys. Window's 35 are the 28 operations of its default set and
  // the 7 in `added`.
  EXPECT_EQ(per_plugin, (std::map<std::string, std::size_t>{{"app", 8},
                                                            {"deep-link", 1},
                                                            {"dialog", 3},
                                                            {"event", 4},
                                                            {"image", 5},
                                                            {"menu", 22},
                                                            {"opener", 1},
                                                            {"path", 8},
                                                            {"resources", 1},
                                                            {"tray", 12},
                                                            {"updater", 4},
                                                            {"webview", 4},
                                                            {"window", 35}}));
  const std::set<std::string> three = {"plugin:app|name", "plugin:app|version", "plugin:window|is_maximized"};
  const std::set<std::string> added = {"plugin:window|close",          "plugin:window|destroy",
                                       "plugin:window|minimize",       "plugin:window|set_focus",
                                       "plugin:window|start_dragging", "plugin:window|start_resize_dragging",
                                       "plugin:window|toggle_maximize"};
  // Works out how often each key is granted. The `three` test must come first, because its app
  // keys would also match the "plugin:app|" prefix. That leaves 3 keys with three grants, 39 with
  // two (6 app, 4 event, 2 dialog, 27 window) and 66 with one: 9 + 78 + 66 = 153.
  for (const auto& [key, list] : g.allowed) {
    std::size_t expected = 1;
    if (three.contains(key))
      expected = 3;
    else if (key.starts_with("plugin:app|") || key.starts_with("plugin:event|") || key == "plugin:dialog|open" ||
             key == "plugin:dialog|save" || (key.starts_with("plugin:window|") && !added.contains(key)))
      expected = 2;
    EXPECT_EQ(list.size(), expected) << key;
  }
  // The main window's scope is narrower than the opener's default URLs, which also admit mailto:.
  ASSERT_EQ(g.scopes.size(), 1u);
  EXPECT_EQ(g.scopes.at(1).allow,
            (std::vector<json::Json>{json::Json{{"url", "http://*"}}, json::Json{{"url", "https://*"}}}));
  EXPECT_TRUE(g.scopes.at(1).deny.empty());
  // With no denials stored, the refusals in the next test come from the absence of a matching
  // grant.
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.plugin_scopes.empty());
  EXPECT_FALSE(g.own_catalog);
}

TEST(Grants, JudgementOfCallsFromTheMainWindow) {
  shell::Manifest m = build();
  // A reference into the manifest, so `m` has to stay alive for as long as `a` is used.
  const auto& a = *m.authority;
  const Caller main{"main", "main", ContentOrigin::Local, ""};
  struct Case {
    const char* key;
    bool passes;
  };
  // Being in some default set is not enough: reveal_item_in_dir and log are refused although
  // opener:default and log:default contain them. dialog|confirm is refused because confirm is a
  // permission name and the operation behind it is message. get_app_version resolves although the
  // table in the previous test holds plugin keys only.
  const Case cases[] = {
      {"plugin:window|toggle_maximize", true},
      {"plugin:window|start_dragging", true},
      {"plugin:window|start_resize_dragging", true},
      {"plugin:window|minimize", true},
      {"plugin:window|close", true},
      {"plugin:window|maximize", false},
      {"plugin:window|unmaximize", false},
      {"plugin:window|show", false},
      {"plugin:window|hide", false},
      {"plugin:window|set_size", false},
      {"plugin:window|set_title", false},
      {"plugin:window|set_fullscreen", false},
      {"plugin:opener|open_url", true},
      {"plugin:opener|open_path", false},
      {"plugin:opener|reveal_item_in_dir", false},
      {"plugin:log|log", false},
      {"plugin:deep-link|get_current", true},
      {"plugin:deep-link|register", false},
      {"plugin:deep-link|unregister", false},
      {"plugin:deep-link|is_registered", false},
      {"plugin:updater|check", true},
      {"plugin:updater|download", true},
      {"plugin:updater|install", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:app|app_hide", false},
      {"plugin:app|app_show", false},
      {"plugin:app|default_window_icon", false},
      {"plugin:app|set_app_theme", false},
      {"plugin:app|set_dock_visibility", false},
      {"plugin:app|fetch_data_store_identifiers", false},
      {"plugin:app|remove_data_store", false},
      {"plugin:app|toolkit_version", true},
      {"plugin:dialog|message", true},
      {"plugin:dialog|confirm", false},
      {"plugin:window|is_maximized", true},
      {"get_app_version", true},
  };
  for (const auto& c : cases) EXPECT_EQ(a.resolve(c.key, main).has_value(), c.passes) << c.key;
  // Resolving returns every matching grant, here the same three counted in the table test.
  EXPECT_EQ(a.resolve("plugin:window|is_maximized", main)->size(), 3u);

  // Each caller differs from the accepted one in one respect: the first has other labels, the
  // second has the right labels but remote content. Neither may resolve a single key of the table.
  const Caller others[] = {{"other", "other", ContentOrigin::Local, ""},
                           {"main", "main", ContentOrigin::Remote, "https://example.com"}};
  for (const auto& caller : others) {
    for (const auto& [key, list] : a.grants().allowed) EXPECT_FALSE(a.resolve(key, caller)) << key;
  }
  // The opener's scope admits web addresses only.
  auto open = a.resolve("plugin:opener|open_url", main);
  // A resolved grant leads to its scope. The caller has to apply that scope to the URL itself,
  // since resolving looks at the key and the caller and never sees the URL.
  const shell::Scope* scope = a.scope(*(*open)[0]);
  ASSERT_NE(scope, nullptr);
  for (const char* url : {"https://example.com/x", "http://example.com"})
    EXPECT_TRUE(shell::url_scope_allows(*scope, url));
  for (const char* url : {"mailto:a@b.c", "tel:123", "file:///etc/passwd"})
    EXPECT_FALSE(shell::url_scope_allows(*scope, url));
}

}  // namespace
}  // namespace hx::app
