#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bridge_page.h"
#include "display.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "video/jobs/registry.h"

namespace hx::shell {
namespace {
namespace fs = std::filesystem;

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

TEST(TranscriptionWindow, PageRunsAPreparationJobThroughTheBridge) {
  test::TempDir dir;
  // The page's job client and host module, compiled from the web sources.
  const fs::path web = fs::path(HALVEX_SOURCE_DIR) / "web";
  const fs::path tsc = web / "node_modules/.bin/tsc";
  ASSERT_TRUE(fs::exists(tsc)) << "the web packages are not installed";
  auto built =
      test::run_command({tsc.string(), "--target", "es2022", "--module", "es2022", "--moduleResolution", "bundler",
                         "--skipLibCheck", "--rootDir", (web / "src").string(), "--outDir", (dir / "js").string(),
                         (web / "src/jobs/nativeJobs.ts").string(), (web / "src/host/host.ts").string()});
  ASSERT_EQ(built.exit_code, 0) << built.output;
  std::string jobs_js = test::read_file(dir / "js/jobs/nativeJobs.js");
  const std::string host_js = test::read_file(dir / "js/host/host.js");
  ASSERT_FALSE(jobs_js.empty() || host_js.empty());
  // The browser resolves only whole file names.
  for (auto at = jobs_js.find("\"../host/host\""); at != std::string::npos; at = jobs_js.find("\"../host/host\"", at))
    jobs_js.replace(at, 14, "\"../host/host.js\"");

  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  test::FakeHome home;
  test::ScopedEnv d("DISPLAY", display.name());
  test::ScopedEnv a11y("NO_AT_BRIDGE", "1");
  const fs::path audio = home.documents() / "Halvex/projects/p1/data/talk.wav";
  fs::create_directories(audio.parent_path());
  test::write_silence(audio, 1.0);

  const std::string script = fmt::format("const AUDIO = {};\n{}", json::dump(json::Json(audio.string())), kScript);
  auto router = std::make_shared<commands::Router>(commands::command_table());
  router->manage(std::make_shared<video::NativeJobRegistry>());
  const auto run = test::run_bridge_page({.assets = {{"/host/host.js", host_js},
                                                     {"/index.html", kPage},
                                                     {"/jobs/nativeJobs.js", jobs_js},
                                                     {"/test.js", script}},
                                          .router = router,
                                          .with_view_scripts = true});
  EXPECT_EQ(run.exit_status, 0);

  json::Json report = run.report;
  EXPECT_FALSE(run.web_process_ended);
  ASSERT_TRUE(report.is_object()) << "the page did not report";
  EXPECT_EQ(report["result"], (json::Json{{"audioPath", audio.string()}})) << report.dump();
  EXPECT_EQ(report["progress"], json::Json::array()) << report.dump();
  EXPECT_EQ(report["refused"], "Audio path must be absolute.") << report.dump();
}

}  // namespace
}  // namespace hx::shell
