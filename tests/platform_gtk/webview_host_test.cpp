/*
 * Runs the real shell with a web view on a virtual display and lets a test page do the checking
 * from inside. The page script runs its steps one after another, stores each answer or error text
 * under the step's name, sends the whole object through the "report" command and then closes the
 * window. Meanwhile `command_handler` plays the program's command side and records what it sees.
 * `run_shell` returns once the run has ended, and only then does the test judge the report and the
 * recorded calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/manifest/manifest.h"
#include "display.h"
#include "page_run.h"
#include "support/test_support.h"

namespace hx::shell {
namespace {

using test::brotli;

const char* kPage = R"(<!doctype html><html><body><p>host test</p><script src="/test.js"></script></body></html>)";
// Served from the page's own origin, so an origin check alone would not stop it. Its script must
// stay unrun because of the page policy.
const char* kFramePage = R"(<!doctype html><html><body><script src="/frame.js"></script></body></html>)";
// The message is posted in `finally`, so the parent hears of it whether the fetch succeeds or is
// refused. Silence therefore means that the script never ran.
const char* kFrameScript = R"JS(
fetch('ipc://localhost/frame_call', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
  .finally(() => window.parent.postMessage('frame ran', '*'));
)JS";

// Each step's answer (or error text) goes into one report.
const char* kScript = R"JS(
(async () => {
  const shell = window.__HALVEX_SHELL__;
  const results = {};
  const step = async (name, fn) => {
    try { results[name] = await fn(); } catch (e) { results[name] = { error: (e && e.message) || e }; }
  };
  await step('webcodecs', async () => {
    const encoding = await VideoEncoder.isConfigSupported({ codec: 'avc1.42001f', width: 320, height: 240, bitrate: 1e6 });
    const decoding = await VideoDecoder.isConfigSupported({ codec: 'avc1.42001f' });
    const decoder = new VideoDecoder({ output() {}, error() {} });
    decoder.close();
    return typeof decoding.supported === 'boolean' && typeof encoding.supported === 'boolean' ? 'alive' : 'odd';
  });
  await step('json', () => shell.invoke('echo', { a: 1 }));
  await step('raw', () => shell.invoke('echo', new Uint8Array([1, 2, 3]), { headers: { 'x-trovel-project-id': 'p1' } }));
  await step('bytes', async () => Array.from(await shell.invoke('bytes_please')));
  await step('failing', () => shell.invoke('fail_please'));
  await step('unknown', () => shell.invoke('no_such_command'));
  await step('confirm', () => window.confirm('sure?'));
  await step('log', () => shell.invoke('plugin:log|log', { level: 1, message: 'x' }));
  await step('app name', () => shell.invoke('plugin:app|name'));
  await step('maximized', () => shell.invoke('plugin:window|is_maximized'));
  await step('open mailto', () => shell.opener.openUrl('mailto:a@example.com'));
  await step('current links', () => shell.deepLink.getCurrent());
  await step('headers', async () => {
    const res = await fetch('/test.js');
    const page = await fetch('/index.html');
    return { coep: res.headers.get('cross-origin-embedder-policy'), coop: res.headers.get('cross-origin-opener-policy'),
             scriptCsp: res.headers.get('content-security-policy'), pageCsp: page.headers.get('content-security-policy') };
  });
  await step('frame', () => new Promise((resolve) => {
    // A frame of our own origin whose script would call a command: the page
    // policy allows no frame, so it never runs.
    window.addEventListener('message', (e) => { if (e.data === 'frame ran') resolve('ran'); });
    const frame = document.createElement('iframe');
    frame.src = '/frame.html';
    document.body.appendChild(frame);
    setTimeout(() => resolve('blocked'), 1500);
  }));
  await step('event', () => new Promise((resolve) => {
    shell.listen('test-event', (e) => resolve(e.payload));
    shell.invoke('emit_please');
  }));
  await step('navigation', async () => {
    location.href = 'https://example.com/away';
    await new Promise((r) => setTimeout(r, 500));
    return location.href;
  });
  await shell.invoke('report', results);
  await shell.invoke('plugin:window|close');
})();
)JS";

// Copies the bytes as they are, with no check or conversion of the encoding.
std::string text_of(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

IpcResponse json_answer(int status, const json::Json& value) {
  std::string body = json::dump(value);
  return IpcResponse{status, {{"Content-Type", "application/json"}}, {body.begin(), body.end()}};
}

// Header names are compared without regard to ASCII case, and the first match wins. An absent
// header gives an empty string, which is why the plain echo call reports an empty project.
std::string header(const IpcRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (g_ascii_strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return "";
}

TEST(WebviewHost, CarriesCallsEventsAndPoliciesAndSurvivesWebCodecs) {
  // The display has to be up before `DISPLAY` is pointed at it, and both have to be in place
  // before the shell starts GTK.
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  test::FakeHome home;
  test::ScopedEnv d("DISPLAY", display.name());
  // Keeps GTK from loading its accessibility bridge, which would look for a bus that the test does
  // not need.
  test::ScopedEnv a11y("NO_AT_BRIDGE", "1");

  const std::vector<std::uint8_t> page = brotli(kPage), script = brotli(kScript);
  const std::vector<std::uint8_t> frame_page = brotli(kFramePage), frame_script = brotli(kFrameScript);
  const AssetEntry table[] = {
      {"/frame.html", frame_page}, {"/frame.js", frame_script}, {"/index.html", page}, {"/test.js", script}};
  // The manifest comes from the application's own `app_context`, with the test's assets put in.
  // The policies and permissions judged below are therefore the ones it brings, not ones made up
  // here.
  auto manifest = app::app_context(AssetSet(table, {}, {}));
  ASSERT_TRUE(manifest);
  manifest->windows[0].visible = true;

  // The callbacks below capture these locals by reference and fill them during the run. They stay
  // valid because `run_shell` does not return before the run is over.
  json::Json report;
  std::vector<std::string> refused_navigations;
  std::vector<std::string> frame_calls;
  std::vector<ProcessFailedKind> failures;
  App* running = nullptr;

  Builder b;
  b.deep_link = true;
  // Decides on navigation: the page's own scheme, the command scheme and about: pages pass.
  // Anything else is noted and refused, as happens to the https address that the script tries
  // last.
  b.plugins.push_back(Plugin{"test-nav", [&](Window&, const Url& url) {
                               if (url.scheme == "hxapp" || url.scheme == "ipc" || url.scheme == "about") return true;
                               refused_navigations.push_back(url.href);
                               return false;
                             }});
  b.command_handler = [&](IpcRequest r, std::function<void(IpcResponse)> answer) {
    // Like the program's command bridge: preflights and the page origin's
    // cross-origin header for fetch calls.
    auto respond = [answer](IpcResponse out) {
      out.headers.emplace_back("Access-Control-Allow-Origin", "hxapp://localhost");
      answer(std::move(out));
    };
    // A JSON content type or a custom header makes the engine ask first with OPTIONS. That request
    // is answered before the checks below, since it is not a command call.
    if (r.method == "OPTIONS")
      return respond(
          IpcResponse{204, {{"Access-Control-Allow-Headers", "*"}, {"Access-Control-Allow-Methods", "POST"}}, {}});
    std::string name = r.uri.substr(std::string("ipc://localhost/").size());
    // Noted before anything else is decided, so a call from the frame would be caught even though
    // it ends in the 404 answer.
    if (name == "frame_call") frame_calls.push_back(r.uri);
    // Holds for every command call: it must come from the page's origin and from the main view.
    EXPECT_EQ(header(r, "Origin"), "hxapp://localhost") << name;
    EXPECT_TRUE(r.from_main_view);
    if (name == "echo") {
      // The echo returns the content type, the project header and the body, so the page's report
      // shows exactly what reached this side.
      json::Json out{{"type", header(r, "Content-Type")}, {"project", header(r, "x-trovel-project-id")}};
      // A body can arrive in two ways, already read in `body` or still to be read in
      // `pending_body`. Both lead to the same answer.
      if (!r.pending_body) {
        out["body"] = text_of(r.body);
        return respond(json_answer(200, out));
      }
      // A scheme request's body comes unread: read on a thread of its own,
      // as the router reads a blocking command's, and answered from there.
      std::thread([respond, out, body = std::move(r.pending_body)]() mutable {
        // The thread is detached and outlives this call, so it owns all it uses: copies of
        // `respond` and `out`, and the moved body. A failed read is written into the answer, where
        // the comparison of the report will show it.
        auto bytes = body.read();
        out["body"] = bytes ? text_of(*bytes) : "unread: " + bytes.error().text;
        respond(json_answer(200, out));
      }).detach();
      // Nothing has been answered yet at this point; the thread does that later.
      return;
    }
    if (name == "bytes_please")
      return respond(IpcResponse{200, {{"Content-Type", "application/octet-stream"}}, {7, 8, 9}});
    // A status of 400 makes the page's call reject. The script stores this text under "error"
    // instead of a value.
    if (name == "fail_please") return respond(json_answer(400, "it failed"));
    // The script registers its listener before it invokes this command. The event goes out first
    // and the empty answer after it.
    if (name == "emit_please") {
      (void)running->emit("test-event", json::Json{{"n", 7}});
      return respond(json_answer(200, nullptr));
    }
    // The report is sent after the last step, so an object here proves that the script got through
    // all of them.
    if (name == "report") {
      report = *json::parse(text_of(r.body));
      return respond(json_answer(200, nullptr));
    }
    // Unknown names end here, which the script's "unknown" step relies on.
    respond(json_answer(404, "Command " + name + " not found"));
  };
  b.setup = [&](App& app) -> Status {
    // The setup hook is where the test gets hold of the running app, which "emit_please" later
    // needs in order to send its event.
    running = &app;
    // The run normally ends when the page closes its window. If the web process dies or the script
    // hangs, that never happens, so this helper ends the run in those cases and `failures` tells
    // the reason.
    test::end_run_on_failure_or_timeout(
        app, [&](ProcessFailedKind k) { failures.push_back(k); }, 60);
    return ok();
  };
  EXPECT_EQ(test::run_shell(std::move(b), std::move(*manifest)), 0);

  // Checked before the report, because a dead web process would also explain a missing report.
  EXPECT_TRUE(failures.empty()) << "the web process ended";
  // Fatal, since everything that follows looks into the report.
  ASSERT_TRUE(report.is_object()) << "the page did not report";
  // "alive" means that both support queries answered with a boolean, whatever its value, and that
  // a decoder could be made and closed. A system without the codec still passes; a crash does not.
  EXPECT_EQ(report["webcodecs"], "alive") << report.dump();
  EXPECT_EQ(report["json"], (json::Json{{"type", "application/json"}, {"project", ""}, {"body", "{\"a\":1}"}}));
  // The three bytes have to arrive unchanged, with the project header and the binary content type
  // beside them.
  EXPECT_EQ(report["raw"]["body"], std::string("\x01\x02\x03")) << report["raw"];
  EXPECT_EQ(report["raw"]["project"], "p1");
  EXPECT_EQ(report["raw"]["type"], "application/octet-stream");
  EXPECT_EQ(report["bytes"], json::Json::array({7, 8, 9}));
  EXPECT_EQ(report["failing"], (json::Json{{"error", "it failed"}}));
  EXPECT_EQ(report["unknown"], (json::Json{{"error", "Command no_such_command not found"}}));
  // Host operations: refused without a grant, carried out with one.
  EXPECT_TRUE(report["confirm"].contains("error")) << report["confirm"];
  // The page's `window.confirm` ends up as a host operation and is refused by name, which shows
  // that the built-in dialog does not bypass the grants.
  EXPECT_NE(report["confirm"]["error"].get<std::string>().find("plugin:dialog|confirm not allowed"), std::string::npos);
  EXPECT_NE(report["log"]["error"].get<std::string>().find("plugin:log|log not allowed"), std::string::npos);
  EXPECT_EQ(report["app name"], "Halvex");
  EXPECT_EQ(report["maximized"], false);
  // This text differs from the "not allowed" text above: the address is what is refused here, not
  // the operation as such.
  EXPECT_EQ(report["open mailto"], (json::Json{{"error", "Not allowed to open url mailto:a@example.com"}}));
  // Deep links are switched on, but the run was started without one, so there is nothing to
  // report.
  EXPECT_EQ(report["current links"], nullptr);
  // Every answer from the asset set carries the isolation headers; pages carry the policy.
  const auto& h = report["headers"];
  EXPECT_EQ(h["coep"], "credentialless");
  EXPECT_EQ(h["coop"], "same-origin");
  EXPECT_EQ(h["scriptCsp"], nullptr);
  ASSERT_TRUE(h["pageCsp"].is_string()) << h;
  // Just the start of the policy is compared. It stops at the nonce, whose value follows and is
  // not fixed by the test.
  EXPECT_TRUE(
      h["pageCsp"].get<std::string>().starts_with("default-src 'self'; script-src 'self' 'unsafe-eval' blob: "
                                                  "https://kelvra-models.localhost 'nonce-"))
      << h["pageCsp"];
  // "blocked" is the answer of the script's 1500 ms timer when no message came from the frame. The
  // empty `frame_calls` confirms it from the receiving side.
  EXPECT_EQ(report["frame"], "blocked");
  EXPECT_TRUE(frame_calls.empty());
  EXPECT_EQ(report["event"], (json::Json{{"n", 7}}));
  // The script reads its location again 500 ms after trying to leave. The unchanged address, and
  // the report arriving at all, show that the refused navigation left the page running.
  EXPECT_EQ(report["navigation"], "hxapp://localhost/index.html");
  // Compares the whole list, so a second attempt or any other refused address would fail as well.
  EXPECT_EQ(refused_navigations, std::vector<std::string>{"https://example.com/away"});
}

}  // namespace
}  // namespace hx::shell
