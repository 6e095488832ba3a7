#pragma once
// The access authority: which host operations (the window shell's own and its
// plugins', named "plugin:<plugin>|<operation>") the web content may call.
//
// It is made from a permission catalog (families of operations, each with
// allow-/deny- permissions and a default set) and a grant record (the table
// of allowed operations with its grants, the denied table, the operation
// scopes). Every host-operation call is judged by its key, the labels of the
// calling window and web view, and whether the content is the program's own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/shell/glob.h"

namespace hx::shell {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // operations it allows
  std::vector<std::string> deny;   // operations it denies
  std::vector<json::Json> scope_allow;
  std::vector<json::Json> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // "allow-x" inside the family, "family:set" across families
};

struct Family {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // by identifier, byte order
  std::map<std::string, PermissionSet> sets;      // further sets (none in this program)

  // Operations in catalog order: the byte order of their allow- permissions.
  std::vector<std::string> operations() const;
};

// Family identifier -> family, byte order.
using Catalog = std::map<std::string, Family>;

// Makes a family by the naming rule: for every operation "allow-<op>" and
// "deny-<op>" with underscores turned into hyphens. `default_members` are
// permission identifiers of the family or other families' sets.
Family family_by_naming_rule(const std::vector<std::string>& operations, std::vector<std::string> default_members);

// The permission text of an operation: "set_as_app_menu" -> "set-as-app-menu".
std::string permission_stem(std::string_view operation);

// One operation reached by expanding a reference, with the scope entries of
// the permission that reached it.
struct ExpandedOperation {
  std::string family;
  std::string operation;
};

// Expands "family:default", "family:permission" or (inside a family) a bare
// permission identifier into the operations it allows, one entry each time an
// operation is reached, sets expanded recursively in member order.
Result<std::vector<ExpandedOperation>> expand_reference(const Catalog& catalog, std::string_view reference);

// "plugin:window|close" for family "core:window", operation "close";
// "plugin:dialog|open" for family "dialog".
std::string host_operation_key(std::string_view family, std::string_view operation);

enum class ContentOrigin { Local, Remote };

struct Grant {
  std::optional<std::uint64_t> scope;  // number in the table of operation scopes
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  // Local: the program's own content; otherwise a pattern of remote origins.
  std::optional<Glob> remote_origin;
};

struct Scope {
  std::vector<json::Json> allow;
  std::vector<json::Json> deny;
};

struct GrantRecord {
  std::map<std::string, std::vector<Grant>> allowed;  // key -> grants, byte order
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::uint64_t, Scope> scopes;
  std::map<std::string, Scope> plugin_scopes;
  bool own_catalog = false;  // whether the program's own commands need grants
};

// One grant request of a capability: a reference and an optional scope of
// its own (filed in the table of operation scopes).
struct CapabilityEntry {
  std::string reference;
  std::optional<Scope> scope;
};

// Expands a capability through the catalog into a grant record: every
// operation reached files one grant under its key, with the given label
// patterns (compiled here) and a local execution context.
Result<GrantRecord> grants_from_capability(const Catalog& catalog, const std::vector<CapabilityEntry>& entries,
                                           std::string_view window_pattern, std::string_view webview_pattern);

// Who calls: labels of the calling window and web view and whether the
// content is the program's own (and its origin otherwise).
struct Caller {
  std::string window;
  std::string webview;
  ContentOrigin origin = ContentOrigin::Local;
  std::string remote_origin;  // for Remote
};

class AccessAuthority {
 public:
  AccessAuthority(Catalog catalog, GrantRecord grants);

  // Whether a call name is a host operation ("plugin:..."); anything else is
  // one of the program's own commands.
  static bool is_host_operation(std::string_view name) { return name.starts_with("plugin:"); }

  // Judges a call. For a host operation: the matching grants (at least one),
  // or the refusal text. For the program's own commands: an empty list when
  // the program declares no catalog of its own, a refusal otherwise.
  Result<std::vector<const Grant*>> resolve(std::string_view name, const Caller& caller) const;

  // The scope of a grant, when it names one.
  const Scope* scope(const Grant& grant) const;

  const Catalog& catalog() const { return catalog_; }
  const GrantRecord& grants() const { return grants_; }

 private:
  Catalog catalog_;
  GrantRecord grants_;
};

// Whether a URL passes "url" scope entries: it matches no deny pattern and at
// least one allow pattern (globs over the whole text).
bool url_scope_allows(const Scope& scope, std::string_view url);

}  // namespace hx::shell
