#pragma once
// The main web view's configuration and its crash recovery.

#include <memory>
#include <string_view>

#include "platform/shell/app.h"

namespace hx::app {

// Marks the crash in session storage and reloads the page.
inline constexpr std::string_view kCrashReloadScript =
    "(function(){try{sessionStorage.setItem('hx_webview_crash',JSON.stringify({at:Date.now(),kind:'render-process-"
    "exited'}));}catch(e){}})();window.location.reload();";

// Background #010409, no zoom control, no swipe navigation, drag regions on;
// errors of the single settings are ignored.
void configure_main_webview(shell::PlatformWebview& webview);

// Registers the handler that reloads the interface when its render process
// has exited.
void install_webview_crash_hook(shell::PlatformWebview& webview, std::shared_ptr<shell::Window> window);

}  // namespace hx::app
