#pragma once
// The constant description the window shell is built from: identity, the
// windows to create, the security settings applied to every page it serves,
// the plugin settings, the page scripts, the embedded assets and the access
// authority.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/shell/access.h"
#include "platform/shell/assets.h"
#include "platform/shell/url.h"

namespace hx::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class Theme { Light, Dark };

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // inside the application
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool visible = true;
  bool decorations = true;
  bool drag_drop = true;
  bool use_https_scheme = false;
  bool resizable = true;
  std::optional<Rgba> background;
  std::optional<Theme> theme;
};

struct SecurityConfig {
  std::string csp;  // the policy text, before the per-page additions
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> asset_scope;
  bool asset_protocol_enabled = false;
};

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  // "major.minor.patch[-pre][+build]"; numbers without leading zeros.
  static Result<Semver> parse(std::string_view text);
};

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

struct Manifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::map<std::string, json::Json> plugins;
  PackageInfo package;
  Icon default_icon;
  std::vector<std::string_view> page_scripts;
  AssetSet assets;
  std::shared_ptr<const AccessAuthority> authority;
};

}  // namespace hx::shell
