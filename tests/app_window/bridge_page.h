#pragma once
// A test page in the real window with the program's command bridge behind it:
// the page's assets, the router its calls go to, and the one JSON report it
// sends to the `report` command before it closes its window.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/manifest/manifest.h"
#include "commands/bridge.h"
#include "commands/router.h"
#include "core/json.h"
#include "page_run.h"
#include "platform/shell/window_scripts.h"

namespace hx::test {

struct BridgePage {
  std::map<std::string, std::string> assets;  // path -> text, e.g. "/index.html"
  std::shared_ptr<commands::Router> router;
  // Extra builder settings (URI schemes) before the run.
  std::function<void(shell::Builder&)> extend;
  // Gives each call the calling view's script evaluator (native job messages).
  bool with_view_scripts = false;
  unsigned seconds = 60;
};

struct BridgePageRun {
  int exit_status = -1;
  bool web_process_ended = false;
  json::Json report;  // null when the page did not report
};

// Runs the page with the main window visible; the caller has the display set.
inline BridgePageRun run_bridge_page(BridgePage page) {
  BridgePageRun run;
  std::vector<std::vector<std::uint8_t>> compressed;
  compressed.reserve(page.assets.size());
  std::vector<shell::AssetEntry> table;
  for (const auto& [path, text] : page.assets) {
    compressed.push_back(brotli(text));
    table.push_back({path, compressed.back()});
  }
  auto manifest = app::app_context(shell::AssetSet(table, {}, {}));
  if (!manifest) {
    ADD_FAILURE() << manifest.error().text;
    return run;
  }
  manifest->windows[0].visible = true;

  auto bridge = std::make_shared<commands::Bridge>(page.router, "hxapp://localhost");
  shell::Builder b;
  if (page.extend) page.extend(b);
  b.command_handler = [&](shell::IpcRequest r, std::function<void(shell::IpcResponse)> answer) {
    if (r.uri == "ipc://localhost/report") {
      // The window hands a scheme request's body over unread.
      if (r.pending_body) {
        auto body = r.pending_body.read();
        if (body) r.body = std::move(*body);
      }
      run.report = *json::parse(std::string(r.body.begin(), r.body.end()));
      return answer(shell::IpcResponse{
          200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}}, {'n', 'u', 'l', 'l'}});
    }
    std::shared_ptr<platform::ScriptEvaluator> scripts;
    if (page.with_view_scripts) scripts = std::make_shared<shell::WindowScripts>(r.window);
    commands::WireRequest wire;
    wire.method = std::move(r.method);
    wire.uri = std::move(r.uri);
    wire.headers = std::move(r.headers);
    wire.body = std::move(r.body);
    wire.pending_body = std::move(r.pending_body);
    wire.from_main_view = r.from_main_view;
    wire.webview = std::move(scripts);
    bridge->handle(std::move(wire), [answer](commands::WireResponse w) {
      answer(shell::IpcResponse{w.status, std::move(w.headers), std::move(w.body)});
    });
  };
  b.setup = [&](shell::App& app) -> Status {
    end_run_on_failure_or_timeout(
        app, [&](shell::ProcessFailedKind) { run.web_process_ended = true; }, page.seconds);
    return ok();
  };
  run.exit_status = run_shell(std::move(b), std::move(*manifest));
  return run;
}

}  // namespace hx::test
