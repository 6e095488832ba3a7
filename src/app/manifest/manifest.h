#pragma once
// The application manifest: the constant description of the desktop program
// that the window shell is built from (identity, the main window, the
// security settings, the plugin settings, the host-operation catalog and the
// main window's grants, the default icon, the page scripts and the embedded
// web assets).

#include <string>

#include "core/result.h"
#include "platform/shell/access.h"
#include "platform/shell/assets.h"
#include "platform/shell/config.h"

namespace hx::app {

inline constexpr const char* kProductName = "Halvex";
inline constexpr const char* kVersion = "26.11.1";
inline constexpr const char* kIdentifier = "com.halvex.app";
inline constexpr const char* kDeepLinkScheme = "halvex";
// The scheme under which the shell serves the embedded interface
// (hxapp://localhost/index.html).
inline constexpr const char* kAppScheme = "hxapp";

// The content-security policy of the application's pages, before the
// per-page hash and nonce sources.
std::string content_security_policy();

// The catalog of host-operation families and their permissions.
shell::Catalog host_operation_catalog();

// The main window's capability, in grant order.
std::vector<shell::CapabilityEntry> main_capability();

// The plugin section: "deep-link" and "updater".
std::map<std::string, json::Json> plugin_settings();

// Builds the whole manifest. The built-in texts (the development address,
// the version, the label patterns of the grants) are parsed here; a failure
// gives the stop report's text.
Result<shell::Manifest> app_context(shell::AssetSet assets);

}  // namespace hx::app
