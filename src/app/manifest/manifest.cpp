/*
 * Assembles the constant description the window shell is built from. app_context fills one
 * shell::Manifest with the window, plugin, security and access settings, and returns early when a
 * built-in text fails to parse. The icon's pixels are drawn by a constexpr function at compile
 * time.
 */
#include "app/manifest/manifest.h"

#include <array>

#include <fmt/format.h>

#include "platform/shell/page_scripts.h"

#ifndef HALVEX_UPDATER_PUBKEY
#define HALVEX_UPDATER_PUBKEY ""
#endif

namespace hx::app {
namespace {

// The program's own 32 x 32 icon: a blue slanted ribbon carrying a white
// play triangle, on a transparent ground.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  // Zeroed at the start, so pixels that neither shape covers keep alpha 0.
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      // The ribbon: a band between two parallel slanted edges.
      int shifted = x + (31 - y) / 3;
      // The shift shrinks by one about every three rows downwards, which moves the band right: row
      // 3 shifts by 9 and fills x 0 to 22, row 28 shifts by 1 and fills x 7 to 30.
      bool ribbon = y >= 3 && y <= 28 && shifted >= 8 && shifted <= 31;
      // The triangle: from (13,10) to (13,21) to (22,15.5).
      int dy = y * 2 - 31;  // twice the distance from the middle row
      // At x = 13 the limit is 9 * 11 / 9 = 11, which admits rows 10 to 21; at x = 21 it is 1,
      // rows 15 and 16. dy is odd, so the limit 0 at x = 22 draws nothing.
      bool triangle = x >= 13 && x <= 22 && (dy < 0 ? -dy : dy) <= (22 - x) * 11 / 9 * 1;
      if (triangle && ribbon) {
        p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
      } else if (ribbon) {
        p[0] = 37, p[1] = 99, p[2] = 235, p[3] = 255;
      }
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, 32 * 32 * 4> kIconPixels = make_icon();

// The window entry "main".
shell::WindowConfig main_window() {
  shell::WindowConfig w;
  // setup_app and on_second_instance look the window up by this label, so it must change together
  // with them.
  w.label = "main";
  w.url = "index.html";
  w.title = kProductName;
  w.width = 1100;
  w.height = 700;
  w.min_size = std::pair{1100, 700};
  // Created hidden; setup_app shows it as its last step.
  w.visible = false;
  w.decorations = false;
  w.drag_drop = false;
  w.use_https_scheme = true;
  w.background = shell::Rgba{1, 4, 9, 255};
  w.theme = shell::Theme::Dark;
  return w;
}

}  // namespace

std::map<std::string, json::Json> plugin_settings() {
  std::map<std::string, json::Json> p;
  p["deep-link"] = json::Json{{"desktop", {{"schemes", {kDeepLinkScheme}}}}};
  p["updater"] = json::Json{
      {"endpoints",
       {"https://updates.halvex.app/api/app-updates/check/{{target}}/{{arch}}/{{current_version}}"
        "?channel=stable&product=halvex"}},
      {"pubkey", HALVEX_UPDATER_PUBKEY},
      {"windows", {{"installMode", "passive"}}},
  };
  return p;
}

namespace {

// The default window icon: 32 x 32 straight-alpha RGBA pixels.
shell::Icon default_window_icon() { return shell::Icon{kIconPixels, 32, 32}; }

}  // namespace

Result<shell::Manifest> app_context(shell::AssetSet assets) {
  shell::Manifest m;
  m.product_name = kProductName;
  std::string version_text = kVersion;
  m.version = version_text;
  m.identifier = kIdentifier;
  m.windows = {main_window()};
  m.security.csp = content_security_policy();
  m.security.headers = {{"Cross-Origin-Embedder-Policy", "credentialless"},
                        {"Cross-Origin-Opener-Policy", "same-origin"}};
  m.security.asset_scope = {"**"};
  m.security.asset_protocol_enabled = false;
  m.dev_url = HX_TRY(shell::Url::parse("http://localhost:1420/"));
  m.frontend_dist = "../dist";
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  m.plugins = plugin_settings();
  m.assets = std::move(assets);
  m.package.name = kProductName;
  m.package.version = HX_TRY(shell::Semver::parse(version_text));
  m.package.authors = "Kelvra";
  m.package.description = "Halvex desktop app";
  m.package.crate_name = "halvex";
  shell::Catalog catalog = host_operation_catalog();
  // The grants are resolved while the catalog is still whole, because the next line moves it into
  // the authority.
  shell::GrantRecord grants = HX_TRY(shell::grants_from_capability(catalog, main_capability(), "main", "main"));
  m.authority = std::make_shared<const shell::AccessAuthority>(std::move(catalog), std::move(grants));
  m.default_icon = default_window_icon();
  for (auto s : shell::page_scripts()) m.page_scripts.push_back(s);
  return m;
}

}  // namespace hx::app
