/*
 * Applies appearance settings to the main web view and brings its page back after a render process
 * exit. The hook subscribes to process failures, and its handler evaluates the reload script in
 * the window. Neither function reports an error to its caller: failed settings are dropped, and
 * failures in the crash path end as log lines.
 */
#include "app/window.h"

#include "core/log.h"

namespace hx::app {
namespace {
constexpr const char* kTarget = "app_lib::app::window";
}

void configure_main_webview(shell::PlatformWebview& webview) {
  // Each setting is cosmetic; a web view that lacks one still works.
  (void)webview.set_default_background_color(shell::Rgba{1, 4, 9, 255});
  (void)webview.set_zoom_control_enabled(false);
  (void)webview.set_non_client_region_support(true);
  (void)webview.set_swipe_navigation_enabled(false);
}

namespace {

// What the handler does for one failure.
void on_webview_process_failed(shell::ProcessFailedKind kind, shell::Window& window) {
  if (kind != shell::ProcessFailedKind::RenderProcessExited) return;
  log::warn(kTarget, "WebView2 render process exited; reloading frontend (kind={})", shell::debug_name(kind));
  if (auto s = window.eval(std::string(kCrashReloadScript)); !s)
    log::error(kTarget, "WebView2 reload after crash failed: {}", s.error().text);
}

}  // namespace

void install_webview_crash_hook(shell::PlatformWebview& webview, std::shared_ptr<shell::Window> window) {
  // The lambda holds its own shared_ptr copy, so the window stays alive for as long as the handler
  // is kept.
  auto s = webview.add_process_failed_handler(
      [window](shell::ProcessFailedKind kind) { on_webview_process_failed(kind, *window); });
  if (!s) log::warn(kTarget, "WebView2 ProcessFailed handler registration failed: {}", s.error().text);
}

}  // namespace hx::app
