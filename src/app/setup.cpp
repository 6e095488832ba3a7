#include "app/setup.h"

#include <memory>

#include "app/touchpad_gestures.h"
#include "app/window.h"
#include "commands/router.h"
#include "core/log.h"
#include "core/runtime.h"
#include "mcp/http/mcp_http_server.h"
#include "mcp/http/port.h"
#include "platform/shell/deep_link.h"
#include "storage/database.h"
#include "transcription/models/parakeet_models.h"
#include "transcription/parakeet_worker.h"
#include "trovel/export_purge/startup_purge.h"

namespace hx::app {

namespace {

// The running program's own path (what a link of the scheme starts).
std::filesystem::path program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("halvex") : p;
}

}  // namespace

Status setup_app(shell::App& app, commands::Router& router) {
  // The speech service first: it picks the GPU adapter before any recogniser
  // exists, and loads no model until a transcription asks for one.
  router.manage(transcription::create_parakeet_service());

  // Database: opened and migrated on the runtime's blocking pool while the
  // main thread waits; its failure ends start-up with the database's text.
  auto db = Runtime::global().blocking([] { return storage::init_database(); }).get();
  if (!db) return fail(db.error());
  auto pool = std::make_shared<storage::Database>(std::move(*db));
  app.state().manage(pool);
  router.manage(pool);
  // Stale export rows are purged in the background; nothing waits for it.
  trovel::purge_exports_on_startup(pool);
  // So is what a killed model download left half unpacked (hundreds of
  // megabytes).
  Runtime::global().spawn_blocking([] { transcription::models::remove_left_over_parakeet_unpacking(); });

  // The local HTTP server on 127.0.0.1: MCP for agents, notices from
  // halvex-mcp and the web editor's hand-off files. A failed start is logged
  // and the program runs on without it; its commands then answer their texts.
  const std::uint16_t port = mcp::mcp_http_port();
  if (auto server = mcp::start_mcp_http_server(router.context().app.events, *pool, port)) {
    router.manage(std::make_shared<mcp::McpHttpServerHandle>(std::move(*server)));
  } else {
    log::error("app_lib::app::bootstrap", "Halvex MCP HTTP server failed to start on port {}", port);
  }

  // The URL schemes of the deep-link plugin, registered with the desktop at
  // every start; the first failure ends start-up.
  if (shell::DeepLinkState* links = app.deep_link(); links && links->configured()) {
    for (const auto& scheme : links->schemes()) {
      auto reg = shell::register_desktop_scheme(scheme, app.manifest().product_name, program_path());
      if (!reg) return fail(reg.error());
    }
  }

  if (auto main = app.window("main")) {
    // The web view settings are best effort: the window works without any of them.
    (void)main->with_webview([](shell::PlatformWebview& w) { configure_main_webview(w); });
    (void)main->with_webview([main](shell::PlatformWebview& w) { install_webview_crash_hook(w, main); });
    (void)main->with_webview([&app](shell::PlatformWebview& w) { install_touchpad_gestures(app, w); });
  }

  if (auto main = app.window("main")) {
    auto visible = main->is_visible();
    if (!visible || !*visible) {
      // Showing and focusing are requests to the window system, which may refuse them.
      (void)main->show();
      (void)main->set_focus();
    }
  }
  return ok();
}

}  // namespace hx::app
