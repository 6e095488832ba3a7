#include "platform/shell/access.h"

#include <algorithm>

#include <fmt/format.h>

namespace hx::shell {

std::string permission_stem(std::string_view operation) {
  std::string s(operation);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::vector<std::string> Family::operations() const {
  // Every operation has its allow- permission; catalog order is their byte order.
  std::vector<std::string> ops;
  for (const auto& [id, p] : permissions)
    if (id.starts_with("allow-"))
      for (const auto& op : p.allow)
        if (std::find(ops.begin(), ops.end(), op) == ops.end()) ops.push_back(op);
  return ops;
}

Family family_by_naming_rule(const std::vector<std::string>& operations, std::vector<std::string> default_members) {
  Family f;
  f.default_set.identifier = "default";
  f.default_set.members = std::move(default_members);
  for (const auto& op : operations) {
    std::string stem = permission_stem(op);
    f.permissions["allow-" + stem] = Permission{"allow-" + stem, {op}, {}, {}, {}};
    f.permissions["deny-" + stem] = Permission{"deny-" + stem, {}, {op}, {}, {}};
  }
  return f;
}

std::string host_operation_key(std::string_view family, std::string_view operation) {
  std::string_view plugin = family;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  return fmt::format("plugin:{}|{}", plugin, operation);
}

namespace {

Status expand_into(const Catalog& catalog, std::string_view family_id, std::string_view id,
                   std::vector<ExpandedOperation>& out, int depth) {
  if (depth > 16) return fail(fmt::format("permission set `{}:{}` refers to itself", family_id, id));
  auto fam = catalog.find(std::string(family_id));
  if (fam == catalog.end()) return fail(fmt::format("unknown permission family `{}`", family_id));
  const Family& family = fam->second;
  const PermissionSet* set = nullptr;
  if (id == "default") {
    set = &family.default_set;
  } else if (auto s = family.sets.find(std::string(id)); s != family.sets.end()) {
    set = &s->second;
  }
  if (set) {
    for (const auto& member : set->members) {
      // A member with a colon names another family's set or permission.
      auto colon = member.rfind(':');
      if (colon != std::string::npos) {
        HX_TRY_STATUS(expand_into(catalog, std::string_view(member).substr(0, colon),
                                  std::string_view(member).substr(colon + 1), out, depth + 1));
      } else {
        HX_TRY_STATUS(expand_into(catalog, family_id, member, out, depth + 1));
      }
    }
    return ok();
  }
  auto p = family.permissions.find(std::string(id));
  if (p == family.permissions.end()) return fail(fmt::format("unknown permission `{}:{}`", family_id, id));
  for (const auto& op : p->second.allow) out.push_back({std::string(family_id), op});
  return ok();
}

// Splits "core:window:default" into family "core:window" and "default".
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference) {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {reference, "default"};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

}  // namespace

Result<std::vector<ExpandedOperation>> expand_reference(const Catalog& catalog, std::string_view reference) {
  std::vector<ExpandedOperation> out;
  auto [family, id] = split_reference(reference);
  // A bare family name ("core") stands for its default set.
  if (reference.find(':') == std::string_view::npos || catalog.contains(std::string(reference)))
    std::tie(family, id) = std::pair<std::string_view, std::string_view>(reference, "default");
  HX_TRY_STATUS(expand_into(catalog, family, id, out, 0));
  return out;
}

Result<GrantRecord> grants_from_capability(const Catalog& catalog, const std::vector<CapabilityEntry>& entries,
                                           std::string_view window_pattern, std::string_view webview_pattern) {
  GrantRecord record;
  std::uint64_t next_scope = 1;
  for (const auto& entry : entries) {
    auto ops = HX_TRY(expand_reference(catalog, entry.reference));
    std::optional<std::uint64_t> scope_number;
    if (entry.scope) {
      scope_number = next_scope++;
      record.scopes[*scope_number] = *entry.scope;
    }
    for (const auto& op : ops) {
      Grant g;
      g.scope = scope_number;
      g.windows.push_back(HX_TRY(Glob::compile(window_pattern)));
      g.webviews.push_back(HX_TRY(Glob::compile(webview_pattern)));
      record.allowed[host_operation_key(op.family, op.operation)].push_back(std::move(g));
    }
  }
  return record;
}

AccessAuthority::AccessAuthority(Catalog catalog, GrantRecord grants)
    : catalog_(std::move(catalog)), grants_(std::move(grants)) {}

namespace {

bool grant_matches(const Grant& g, const Caller& caller) {
  if (caller.origin == ContentOrigin::Local) {
    if (g.remote_origin) return false;
  } else {
    if (!g.remote_origin || !g.remote_origin->matches(caller.remote_origin)) return false;
  }
  for (const auto& p : g.webviews)
    if (p.matches(caller.webview)) return true;
  for (const auto& p : g.windows)
    if (p.matches(caller.window)) return true;
  return false;
}

}  // namespace

Result<std::vector<const Grant*>> AccessAuthority::resolve(std::string_view name, const Caller& caller) const {
  if (!is_host_operation(name)) {
    if (!grants_.own_catalog) return std::vector<const Grant*>{};
    return fail(fmt::format("Command {} not allowed by ACL", name));
  }
  std::string key(name);
  if (auto d = grants_.denied.find(key); d != grants_.denied.end()) {
    for (const auto& g : d->second)
      if (grant_matches(g, caller))
        return fail(fmt::format("{} denied on window {}, webview {}", key, caller.window, caller.webview));
  }
  auto a = grants_.allowed.find(key);
  if (a == grants_.allowed.end()) return fail(fmt::format("{} not allowed. Command not found", key));
  std::vector<const Grant*> matched;
  for (const auto& g : a->second)
    if (grant_matches(g, caller)) matched.push_back(&g);
  if (matched.empty())
    return fail(fmt::format("{} not allowed on window \"{}\", webview \"{}\"", key, caller.window, caller.webview));
  return matched;
}

const Scope* AccessAuthority::scope(const Grant& grant) const {
  if (!grant.scope) return nullptr;
  auto s = grants_.scopes.find(*grant.scope);
  return s == grants_.scopes.end() ? nullptr : &s->second;
}

bool url_scope_allows(const Scope& scope, std::string_view url) {
  auto matches_any = [&](const std::vector<json::Json>& entries) {
    for (const auto& e : entries) {
      if (!e.is_object() || !e.contains("url") || !e["url"].is_string()) continue;
      auto g = Glob::compile(e["url"].get<std::string>());
      if (g && g->matches(url)) return true;
    }
    return false;
  };
  return !matches_any(scope.deny) && matches_any(scope.allow);
}

}  // namespace hx::shell
