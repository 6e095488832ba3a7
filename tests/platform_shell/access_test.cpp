/*
 * Checks the permission model of host operations in three stages. A catalog of families turns
 * operation names into allow and deny permissions, and references such as "core:default" expand
 * through it into single operations. A capability turns references into a grant record, and
 * `AccessAuthority` then judges calls by key, caller labels and origin. URL scopes attached to a
 * grant are a separate check, made after the call itself has passed.
 */
#include <gtest/gtest.h>

#include "platform/shell/access.h"

namespace hx::shell {
namespace {

// A small catalog: two families, a set that names another family's set.
Catalog sample_catalog() {
  Catalog c;
  // "core" has no operations of its own. Its default set names the default sets of two other
  // families, so expanding it has to go through the catalog again.
  c["core"] = family_by_naming_rule({}, {"core:window:default", "core:event:default"});
  c["core:window"] = family_by_naming_rule({"close", "is_visible", "set_title", "show"}, {"allow-is-visible"});
  // The default set lists listen before emit, the reverse of the operation list, so a test can see
  // which order an expansion follows.
  c["core:event"] = family_by_naming_rule({"emit", "listen"}, {"allow-listen", "allow-emit"});
  Family opener = family_by_naming_rule({"open_url"}, {"allow-open-url"});
  c["opener"] = opener;
  return c;
}

TEST(Access, NamingRuleMakesAllowAndDenyPerOperation) {
  Family f = family_by_naming_rule({"set_as_app_menu", "get"}, {});
  // Two operations give two permissions each, and the empty default set adds none. Underscores
  // become hyphens in the permission name, while the operation keeps its own spelling.
  ASSERT_EQ(f.permissions.size(), 4u);
  EXPECT_EQ(f.permissions.at("allow-set-as-app-menu").allow, std::vector<std::string>{"set_as_app_menu"});
  EXPECT_TRUE(f.permissions.at("allow-set-as-app-menu").deny.empty());
  EXPECT_EQ(f.permissions.at("deny-set-as-app-menu").deny, std::vector<std::string>{"set_as_app_menu"});
  EXPECT_TRUE(f.permissions.at("deny-set-as-app-menu").allow.empty());
  // The operations come back sorted by name, not in the order given.
  EXPECT_EQ(f.operations(), (std::vector<std::string>{"get", "set_as_app_menu"}));
}

TEST(Access, ExpandsSetsRecursivelyInMemberOrder) {
  Catalog c = sample_catalog();
  auto ops = expand_reference(c, "core:default");
  ASSERT_TRUE(ops);
  std::vector<std::string> keys;
  for (const auto& o : *ops) keys.push_back(host_operation_key(o.family, o.operation));
  // The order follows the members of the sets, window before event and listen before emit. The key
  // drops the "core:" part: "core:window" with is_visible becomes "plugin:window|is_visible".
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:window|is_visible", "plugin:event|listen", "plugin:event|emit"}));
  auto single = expand_reference(c, "core:window:allow-close");
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].operation, "close");
  // A deny permission is known but allows nothing, so it expands to an empty list. An unknown
  // permission or family, as in the next two lines, is an error instead.
  EXPECT_TRUE(expand_reference(c, "core:window:deny-close")->empty());
  EXPECT_FALSE(expand_reference(c, "core:window:allow-fly"));
  EXPECT_FALSE(expand_reference(c, "nothing:default"));
}

TEST(Access, JudgesCallsByKeyLabelsAndOrigin) {
  Catalog c = sample_catalog();
  Scope web;
  // This scope is attached to the opener reference alone; the other references get an empty one.
  web.allow = {json::Json{{"url", "https://*"}}};
  auto record = grants_from_capability(c,
                                       {{"core:default", {}},
                                        {"core:window:default", {}},
                                        {"core:window:allow-close", {}},
                                        {"opener:allow-open-url", web}},
                                       "main", "main");
  ASSERT_TRUE(record);
  // is_visible is granted twice, once through "core:default" and once through
  // "core:window:default". Both grants are kept and not merged.
  EXPECT_EQ(record->allowed.at("plugin:window|is_visible").size(), 2u);
  EXPECT_EQ(record->allowed.at("plugin:window|close").size(), 1u);
  EXPECT_FALSE(record->allowed.contains("plugin:window|show"));
  // Puts the same grants on the denied side too. The table below then expects emit to fail
  // although it is still allowed: a denial wins.
  record->denied["plugin:event|emit"] = record->allowed["plugin:event|emit"];
  AccessAuthority authority(c, *record);

  const Caller main{"main", "main", ContentOrigin::Local, ""};
  const Caller other{"other", "other", ContentOrigin::Local, ""};
  // The first label differs and only the second is "main". The capability names "main" for both,
  // and one matching label is enough.
  const Caller webview_main{"other", "main", ContentOrigin::Local, ""};
  const Caller remote{"main", "main", ContentOrigin::Remote, "https://evil.example"};
  struct Case {
    const char* key;
    const Caller* caller;
    bool passes;
  };
  // A remote page is refused for close even with the right labels, since these grants cover local
  // content. The program's own command is no catalog operation and passes for both origins here;
  // setting `own_catalog` below changes that.
  const Case cases[] = {
      {"plugin:window|is_visible", &main, true}, {"plugin:window|close", &main, true},
      {"plugin:window|show", &main, false},      {"plugin:window|set_title", &main, false},
      {"plugin:window|close", &other, false},    {"plugin:window|close", &webview_main, true},
      {"plugin:window|close", &remote, false},   {"plugin:event|emit", &main, false},
      {"plugin:event|listen", &main, true},      {"plugin:opener|open_url", &main, true},
      {"my_own_command", &main, true},           {"my_own_command", &remote, true},
  };
  for (const auto& cs : cases) {
    auto r = authority.resolve(cs.key, *cs.caller);
    EXPECT_EQ(r.has_value(), cs.passes) << cs.key << " from " << cs.caller->window;
  }
  auto visible = authority.resolve("plugin:window|is_visible", main);
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible->size(), 2u);  // every matching grant goes to the operation
  auto open = authority.resolve("plugin:opener|open_url", main);
  ASSERT_TRUE(open);
  // The scope is looked up through the grant that let the call pass. Resolving looks at no
  // address, so the caller has to test the URL against this scope itself.
  const Scope* scope = authority.scope(*(*open)[0]);
  ASSERT_NE(scope, nullptr);
  EXPECT_TRUE(url_scope_allows(*scope, "https://example.com"));
  EXPECT_FALSE(url_scope_allows(*scope, "http://example.com"));

  GrantRecord strict = *record;
  // With this flag set, the program's own commands need grants too. None was given, so the command
  // that passed before is now refused.
  strict.own_catalog = true;
  AccessAuthority strict_authority(c, strict);
  EXPECT_FALSE(strict_authority.resolve("my_own_command", main));
}

TEST(Access, UrlScopesNeedAnAllowAndNoDeny) {
  Scope s;
  s.allow = {json::Json{{"url", "http://*"}}, json::Json{{"url", "https://*"}}};
  s.deny = {json::Json{{"url", "https://blocked.example/*"}}};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a", true}, {"http://example.com", true},
      {"mailto:a@b", false},           {"tel:123", false},
      {"HTTPS://example.com", false},  {"https://blocked.example/x", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_scope_allows(s, c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace hx::shell
