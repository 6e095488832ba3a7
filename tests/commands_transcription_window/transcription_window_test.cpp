#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "bridge_page.h"
#include "display.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "transcription/parakeet_worker.h"
#include "video/jobs/registry.h"

namespace hx::shell {
namespace {
namespace fs = std::filesystem;

// Decodes of a one-second file outlast the service's reply time-out; any
// other file makes the recogniser fail abnormally.
struct SlowOrFailingRecognizer final : transcription::SpeechRecognizer {
  std::string provider_ = "cpu";
  const std::string& provider() const override { return provider_; }
  std::optional<transcription::OfflineRecognizerResult> decode(std::int32_t, std::span<const float> samples) override {
    // One second at 16 kHz is 16000 samples, so `slow.wav` goes on to the wait, while the two
    // seconds of `crash.wav` throw.
    if (samples.size() != 16000) throw std::runtime_error("recogniser failed");
    // Nothing else can reach this mutex and condition variable, so the wait is a plain pause. Its
    // 1500 ms are five times the reply time-out of 300 ms set in the test.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(1500));
    return transcription::OfflineRecognizerResult{};
  }
};

// The script is loaded as a module because it uses `import` and `await` at the top level.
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
// Parakeet jobs whose worker outlasts the reply time-out or fails: each ends
// with its one final error (bounded, so that a job that never ends shows).
for (const name of ['slow', 'crash']) {
  const seen = { phases: [] };
  const bound = new Promise((resolve) => setTimeout(() => resolve('<no final message>'), 20000));
  const run = client
    .runNativeJob({
      jobId: 'transcribe-' + crypto.randomUUID(),
      startCommand: 'start_parakeet_transcription',
      args: { request: { audioPath: PARAKEET[name], isolateVocals: false, language: null } },
      onProgress: (p) => seen.phases.push(p.phase + ' ' + p.ratio),
    })
    .then(() => '<result>', (e) => String((e && e.message) || e));
  seen.outcome = await Promise.race([run, bound]);
  results[name] = seen;
}
await invoke('report', results);
await invoke('plugin:window|close');
)JS";

// Needs the installed web packages and a virtual display. The steps before the page run only
// prepare its files and environment.
TEST(TranscriptionWindow, PageRunsPreparationAndParakeetJobsThroughTheBridge) {
  test::TempDir dir;
  // The page's job client and host module, compiled from the web sources.
  const fs::path web = fs::path(HALVEX_SOURCE_DIR) / "web";
  // Uses the compiler of the web project itself; the assertion gives a clear message when the
  // packages are absent, instead of a failed command.
  const fs::path tsc = web / "node_modules/.bin/tsc";
  ASSERT_TRUE(fs::exists(tsc)) << "the web packages are not installed";
  // With `web/src` as the root, the output keeps the subfolders `jobs` and `host`. The two reads
  // below and the asset names depend on that layout.
  auto built =
      test::run_command({tsc.string(), "--target", "es2022", "--module", "es2022", "--moduleResolution", "bundler",
                         "--skipLibCheck", "--rootDir", (web / "src").string(), "--outDir", (dir / "js").string(),
                         (web / "src/jobs/nativeJobs.ts").string(), (web / "src/host/host.ts").string()});
  ASSERT_EQ(built.exit_code, 0) << built.output;
  // Not const, because its import of the host module is rewritten below. The pattern is 14
  // characters long, quotes included, and the replacement no longer matches it, so the search
  // moves on from the same position and ends.
  std::string jobs_js = test::read_file(dir / "js/jobs/nativeJobs.js");
  const std::string host_js = test::read_file(dir / "js/host/host.js");
  ASSERT_FALSE(jobs_js.empty() || host_js.empty());
  // The browser resolves only whole file names.
  for (auto at = jobs_js.find("\"../host/host\""); at != std::string::npos; at = jobs_js.find("\"../host/host\"", at))
    jobs_js.replace(at, 14, "\"../host/host.js\"");

  // Declared before the variable that names it, so the display is destroyed only after `DISPLAY`
  // has been put back.
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  test::FakeHome home;
  test::ScopedEnv d("DISPLAY", display.name());
  // Keeps GTK from starting its accessibility bridge, which the test does not need.
  test::ScopedEnv a11y("NO_AT_BRIDGE", "1");
  // The file must lie in the data folder of a project below Documents; audio elsewhere is refused.
  const fs::path audio = home.documents() / "Halvex/projects/p1/data/talk.wav";
  fs::create_directories(audio.parent_path());
  test::write_silence(audio, 1.0);

  // A slow recogniser for one file (its decode outlasts the reply time-out)
  // and one that fails abnormally for the other.
  const fs::path slow = audio.parent_path() / "slow.wav", crash = audio.parent_path() / "crash.wav";
  // The lengths decide the behaviour: the recogniser tells the two files apart by their number of
  // samples, not by name.
  test::write_silence(slow, 1.0);
  test::write_silence(crash, 2.0);
  const fs::path model = home.home() / "model";
  fs::create_directories(model);
  // The service looks for these four names. One letter is enough as content, since the factory
  // below ignores the folder it is given.
  for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
    test::write_file(model / f, "x");
  transcription::ParakeetServiceOptions options;
  options.resolve_model_dir = [model]() -> Result<fs::path> { return model; };
  options.create_recognizer =
      [](const fs::path&, const std::string& provider,
         std::uint32_t) -> transcription::TResult<std::unique_ptr<transcription::SpeechRecognizer>> {
    // Like the library on this platform: DirectML is refused, the CPU loads.
    if (provider == "directml")
      return transcription::tfail(
          transcription::TranscriptionError::model_load("Failed to create OfflineRecognizer (provider=directml)"));
    return std::unique_ptr<transcription::SpeechRecognizer>(std::make_unique<SlowOrFailingRecognizer>());
  };
  // Short enough to expire during the slow decode, long enough for the other steps of the job.
  options.reply_timeout = std::chrono::milliseconds(300);

  const json::Json parakeet{{"slow", slow.string()}, {"crash", crash.string()}};
  // The paths are written as JSON, which is also a valid JavaScript literal with the quoting done.
  // `kScript` is passed as an argument and not as part of the format string, so its many braces
  // are left alone.
  const std::string script = fmt::format("const AUDIO = {};\nconst PARAKEET = {};\n{}",
                                         json::dump(json::Json(audio.string())), json::dump(parakeet), kScript);
  auto router = std::make_shared<commands::Router>(commands::command_table());
  // The registry and the service are state that the commands look up in the router, so both must
  // be in place before the page starts its first job.
  router->manage(std::make_shared<video::NativeJobRegistry>());
  router->manage(std::make_shared<transcription::ParakeetService>(std::move(options)));
  // The asset keys are the URLs that the modules import: `../host/host.js`, seen from
  // `/jobs/nativeJobs.js`, leads to `/host/host.js`, the address the script itself uses.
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
  // Without vocal isolation the preparation answers with the path it was given and sends no
  // progress.
  EXPECT_EQ(report["result"], (json::Json{{"audioPath", audio.string()}})) << report.dump();
  EXPECT_EQ(report["progress"], json::Json::array()) << report.dump();
  EXPECT_EQ(report["refused"], "Audio path must be absolute.") << report.dump();
  // The page's job client is told that each Parakeet job ended, after the
  // service's own progress.
  for (const char* name : {"slow", "crash"}) {
    SCOPED_TRACE(name);
    // Both files end with the same text; the message thrown for `crash.wav` does not reach the
    // page. A job without an end would show `<no final message>` here.
    EXPECT_EQ(report[name]["outcome"], "Inference error: Transcription timed out") << report.dump();
    // Each entry is the phase and the ratio joined by the script. JavaScript prints 1.0 as `1`,
    // hence `loading 1`. The releasing phase must be reported after a failure too.
    EXPECT_EQ(report[name]["phases"], (json::Json{"loading 0", "loading 1", "releasing 0", "releasing 1"}))
        << report.dump();
  }
}

}  // namespace
}  // namespace hx::shell
