/*
 * Runs a real web view against the command bridge and checks that a page can start a native job
 * and receive its result. The web sources are compiled and served as compressed assets together
 * with a small page and script. Requests from the page reach the command handler, which keeps the
 * "report" call for the test and passes the others through the bridge to the router. The page
 * reports and then closes its window, which ends the run; the checks on the report follow after
 * that.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/manifest/manifest.h"
#include "commands/bridge.h"
#include "commands/router.h"
#include "display.h"
#include "page_run.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "video/jobs/registry.h"

namespace hx::shell {
namespace {
namespace fs = std::filesystem;

using test::brotli;

const char* kPage =
    R"(<!doctype html><html><body><p>transcription test</p><script type="module" src="/test.js"></script></body></html>)";

// The page's job client runs a preparation job and reports what it saw.
const char* kScript = R"JS(
import { createNativeJobClient } from '/jobs/nativeJobs.js';
import { invoke } from '/host/host.js';
const client = createNativeJobClient(invoke, window);
const results = { progress: [] };
try {
  results.result = await client.runNativeJob({
    jobId: 'prepare-audio-' + crypto.randomUUID(),
    startCommand: 'start_prepare_transcription_audio',
    args: { request: { audioPath: AUDIO, isolateVocals: false } },
    onProgress: (p) => results.progress.push(p),
  });
} catch (e) {
  results.error = String((e && e.message) || e);
}
try {
  await client.runNativeJob({
    jobId: 'prepare-audio-' + crypto.randomUUID(),
    startCommand: 'start_prepare_transcription_audio',
    args: { request: { audioPath: 'relative.wav', isolateVocals: false } },
  });
} catch (e) {
  results.refused = String((e && e.message) || e);
}
await invoke('report', results);
await invoke('plugin:window|close');
)JS";

// Lets the bridge run scripts in the window that sent a request. It shares ownership of the
// window, so the window object lives as long as a pending command may still need it, and a null
// window gives an error instead of a crash.
class WindowScripts final : public platform::ScriptEvaluator {
 public:
  explicit WindowScripts(std::shared_ptr<Window> window) : window_(std::move(window)) {}
  Status evaluate(std::string script) override {
    if (!window_) return fail("The web view is gone");
    return window_->eval(std::move(script));
  }

 private:
  std::shared_ptr<Window> window_;
};

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(TranscriptionWindow, PageRunsAPreparationJobThroughTheBridge) {
  test::TempDir dir;
  // The page's job client and host module, compiled from the web sources.
  const fs::path web = fs::path(HALVEX_SOURCE_DIR) / "web";
  const fs::path tsc = web / "node_modules/.bin/tsc";
  ASSERT_TRUE(fs::exists(tsc)) << "the web packages are not installed";
  // Both modules share one root, so the output keeps the folders jobs and host, and the relative
  // import between them still fits the paths they are served under.
  auto built = test::run_command({tsc.string(), "--target", "es2022", "--module", "es2022", "--moduleResolution",
                                  "bundler", "--skipLibCheck", "--rootDir", (web / "src").string(), "--outDir",
                                  (dir / "js").string(), (web / "src/jobs/nativeJobs.ts").string(),
                                  (web / "src/host/host.ts").string()});
  ASSERT_EQ(built.exit_code, 0) << built.output;
  // Not const because the import is patched below. The quoted path is 14 characters long, and its
  // replacement has ".js" before the closing quote, so the search cannot match it again and the
  // loop ends.
  std::string jobs_js = test::read_file(dir / "js/jobs/nativeJobs.js");
  const std::string host_js = test::read_file(dir / "js/host/host.js");
  ASSERT_FALSE(jobs_js.empty() || host_js.empty());
  // The browser resolves only whole file names.
  for (auto at = jobs_js.find("\"../host/host\""); at != std::string::npos; at = jobs_js.find("\"../host/host\"", at))
    jobs_js.replace(at, 14, "\"../host/host.js\"");

  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  test::FakeHome home;
  // Must be set before the shell starts, so that its window opens on the virtual display.
  test::ScopedEnv d("DISPLAY", display.name());
  test::ScopedEnv a11y("NO_AT_BRIDGE", "1");
  // Placed inside a project's data folder below Documents, and a real WAV file, so that the first
  // job has an input it can accept.
  const fs::path audio = home.documents() / "Halvex/projects/p1/data/talk.wav";
  fs::create_directories(audio.parent_path());
  test::write_silence(audio, 1.0);

  // Dumping the path as JSON gives a quoted and escaped string that is also a valid JavaScript
  // literal, whatever characters the temporary folder has.
  const std::string script = fmt::format("const AUDIO = {};\n{}", json::dump(json::Json(audio.string())), kScript);
  const std::vector<std::uint8_t> page = brotli(kPage), js = brotli(script), jobs = brotli(jobs_js),
                                  host = brotli(host_js);
  const AssetEntry table[] = {{"/host/host.js", host}, {"/index.html", page}, {"/jobs/nativeJobs.js", jobs},
                              {"/test.js", js}};
  auto manifest = app::app_context(AssetSet(table, {}, {}));
  ASSERT_TRUE(manifest);
  manifest->windows[0].visible = true;

  // Stays null if the page never reports, which the object check after the run tells apart from a
  // report with wrong values.
  json::Json report;
  bool web_process_ended = false;
  auto router = std::make_shared<commands::Router>(commands::command_table());
  router->manage(std::make_shared<video::NativeJobRegistry>());
  auto bridge = std::make_shared<commands::Bridge>(router, "hxapp://localhost");
  Builder b;
  // Captures the test's locals by reference. That holds because run_shell returns before they go
  // out of scope.
  b.command_handler = [&](IpcRequest r, std::function<void(IpcResponse)> answer) {
    if (r.uri == "ipc://localhost/report") {
      report = *json::parse(text_of(r.body));
      // The body is the JSON text null, so the page's call completes and it can go on to close the
      // window. The header lets a page from another origin read the answer.
      return answer(IpcResponse{200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}},
                                {'n', 'u', 'l', 'l'}});
    }
    commands::WireRequest wire{r.method, r.uri, r.headers, r.body, r.from_main_view,
                               std::make_shared<WindowScripts>(r.window)};
    // The answer function is copied into the callback, because the reply may come after this
    // handler has returned.
    bridge->handle(std::move(wire), [answer](commands::WireResponse w) {
      answer(IpcResponse{w.status, std::move(w.headers), std::move(w.body)});
    });
  };
  b.setup = [&](App& app) -> Status {
    test::end_run_on_failure_or_timeout(app, [&](ProcessFailedKind) { web_process_ended = true; }, 60);
    return ok();
  };
  EXPECT_EQ(test::run_shell(std::move(b), std::move(*manifest)), 0);

  EXPECT_FALSE(web_process_ended);
  ASSERT_TRUE(report.is_object()) << "the page did not report";
  // Without vocal isolation the job hands back the very path it was given, and the next check
  // expects no progress events either.
  EXPECT_EQ(report["result"], (json::Json{{"audioPath", audio.string()}})) << report.dump();
  EXPECT_EQ(report["progress"], json::Json::array()) << report.dump();
  // The relative path is refused with the command's own text, which must reach the page's catch
  // block unchanged.
  EXPECT_EQ(report["refused"], "Audio path must be absolute.") << report.dump();
}

}  // namespace
}  // namespace hx::shell
