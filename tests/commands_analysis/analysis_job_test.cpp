// The analysis job through the program's router on an ffmpeg-made clip with
// the generated ONNX models: the phases and chunks in order and exactly one
// result last; a cancel while decoding gives no terminal message and frees
// the job identifier.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/trovel/analysis_commands.h"
#include "support/onnx_models.h"
#include "support/recording_view.h"
#include "support/routed_call.h"
#include "support/test_support.h"
#include "video/jobs/registry.h"
#include "video/smart_crop/pipeline/setup/pipeline_setup.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Records every envelope; the first "decoding" message can be held until
// the test lets it through.
struct View final : platform::ScriptEvaluator {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> envelopes;
  bool hold_decoding = false, holding = false;
  Status evaluate(std::string script) override {
    Json envelope = test::job_envelope(script);
    std::unique_lock lock(mutex);
    envelopes.push_back(std::move(envelope));
    if (hold_decoding && envelopes.back()["message"]["payload"].value("phase", "") == "decoding") {
      hold_decoding = false;
      holding = true;
      changed.notify_all();
      changed.wait(lock, [this] { return !holding; });
    }
    changed.notify_all();
    return ok();
  }
};

class AnalysisJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new test::TempDir();
    const auto r = test::run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                      "-i", "testsrc=s=160x90:r=10:d=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                      (media_->path() / "clip.mp4").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    const fs::path& generated = test::generated_models();
    ASSERT_FALSE(generated.empty());
    const video::VisionModelFiles files = video::vision_model_files(resources_.path());
    fs::create_directories(files.folder);
    fs::copy_file(generated / "face.onnx", files.face);
    fs::copy_file(generated / "yolox.onnx", files.yolox);
    fs::copy_file(generated / "movenet.onnx", files.pose);
    std::ofstream labels(files.labels);
    labels << "person\n";
    for (int i = 1; i < 80; ++i) labels << "class" << i << "\n";
    set_analysis_resource_dir_for_testing(resources_.path());
    registry_->activate_frontend_session("s1");
    router_ = std::make_unique<Router>(command_table());
    router_->manage(registry_);
  }
  void TearDown() override { set_analysis_resource_dir_for_testing(std::nullopt); }

  Reply call(const std::string& command, Json args) {
    Invocation inv;
    inv.command = command;
    inv.body = std::move(args);
    inv.webview = view_;
    return test::route_and_wait(*router_, std::move(inv));
  }
  Reply start(const std::string& job) {
    return call("start_trovel_winml_analysis", {{"sessionId", "s1"},
                                                {"jobId", job},
                                                {"filePath", (media_->path() / "clip.mp4").string()},
                                                {"startTime", 0.0},
                                                {"endTime", 3.0},
                                                {"trackingMode", nullptr}});
  }
  // Bounded wait for the registry entry to go: the job's end sends nothing
  // after a cancel, so there is no message to wait for.
  bool finished(const std::string& job) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (registry_->contains(job))
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }
  std::vector<Json> envelopes() {
    std::lock_guard lock(view_->mutex);
    return view_->envelopes;
  }

  static test::TempDir* media_;
  test::ScopedEnv backend_{"HALVEX_VISION_BACKEND", "ort"};
  test::TempDir resources_;
  std::shared_ptr<video::NativeJobRegistry> registry_ = std::make_shared<video::NativeJobRegistry>();
  std::shared_ptr<View> view_ = std::make_shared<View>();
  std::unique_ptr<Router> router_;
};
test::TempDir* AnalysisJob::media_ = nullptr;

TEST_F(AnalysisJob, PhasesAndChunksInOrderThenOneResult) {
  auto started = start("job-1");
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(finished("job-1"));

  const auto sent = envelopes();
  ASSERT_GE(sent.size(), 2u);
  const std::vector<std::string> order{"initializing", "decoding", "draining", "inferencing", "complete"};
  std::size_t at = 0, samples = 0, chunks = 0, results = 0;
  double last_time = -1;
  std::uint64_t last_sequence = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Json& e = sent[i];
    EXPECT_EQ(e["jobId"], "job-1");
    const auto sequence = e["sequence"].get<std::uint64_t>();
    EXPECT_TRUE(i == 0 || sequence > last_sequence);
    last_sequence = sequence;
    const std::string type = e["message"]["type"].get<std::string>();
    ASSERT_NE(type, "error") << e.dump();
    if (type == "result") {
      ++results;
      continue;
    }
    ASSERT_EQ(results, 0u) << "a message after the result";
    const Json& p = e["message"]["payload"];
    const std::string phase = p["phase"].get<std::string>();
    while (at < order.size() && order[at] != phase) ++at;
    ASSERT_LT(at, order.size()) << "phase " << phase << " out of order";
    if (phase != "inferencing") continue;
    ++chunks;
    for (const auto& s : p["subjectSamples"]) {
      EXPECT_GT(s["time"].get<double>(), last_time);
      last_time = s["time"].get<double>();
      ++samples;
    }
  }
  EXPECT_EQ(results, 1u);
  ASSERT_EQ(sent.back()["message"]["type"], "result");
  EXPECT_EQ(sent[sent.size() - 2]["message"]["payload"]["phase"], "complete");

  const Json& r = sent.back()["message"]["payload"];
  EXPECT_EQ(r["engine"], "winml");
  EXPECT_EQ(r["faceDevice"], "cpu");
  EXPECT_EQ(r["frameWidth"], 160);
  EXPECT_EQ(r["frameHeight"], 90);
  EXPECT_EQ(r["sourceFrameRate"], 10.0);
  EXPECT_EQ(r["trackerVersion"], "bytetrack-v2");
  EXPECT_EQ(r["subjectSampleCount"], samples);
  EXPECT_EQ(r["staticFeatureSamples"].size(), samples);
  EXPECT_EQ(r["frameTimestamps"].size(), 30u);
  EXPECT_FALSE(r["hasSolidColorBackground"].get<bool>());
  EXPECT_TRUE(r["solidBackgroundColor"].is_null());
  EXPECT_EQ(r["contentRect"], (Json{{"x", 0.0}, {"y", 0.0}, {"width", 1.0}, {"height", 1.0}}));
  const Json& m = r["metrics"];
  EXPECT_EQ(m.size(), 48u);
  EXPECT_EQ(m["baseFacePasses"], samples);
  EXPECT_EQ(m["baseObjectPasses"], samples);
  EXPECT_EQ(m["resultChunkCount"], chunks);
  EXPECT_EQ(m["decodedFrameCount"], 30);
  for (const char* zero : {"orientationProbePasses", "encodedJpegBytes", "faceBatchCollectWaitMs"})
    EXPECT_EQ(m[zero], 0) << zero;
  EXPECT_TRUE(m["fastDecodeEnabled"].get<bool>());
}

TEST_F(AnalysisJob, CancelWhileDecodingSendsNoTerminalMessageAndFreesTheId) {
  view_->hold_decoding = true;
  auto started = start("job-2");
  ASSERT_TRUE(started) << started.error().text;
  {
    std::unique_lock lock(view_->mutex);
    ASSERT_TRUE(view_->changed.wait_for(lock, 60s, [this] { return view_->holding; }));
  }
  // While it runs, its identifier is taken.
  auto again = start("job-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "Native job id is already active");
  auto cancelled = call("cancel_trovel_native_job", {{"sessionId", "s1"}, {"jobId", "job-2"}});
  ASSERT_TRUE(cancelled) << cancelled.error().text;
  {
    std::lock_guard lock(view_->mutex);
    view_->holding = false;
  }
  view_->changed.notify_all();
  ASSERT_TRUE(finished("job-2"));

  for (const Json& e : envelopes()) {
    EXPECT_EQ(e["message"]["type"], "progress") << e.dump();
    EXPECT_NE(e["message"]["payload"]["phase"], "complete");
  }
  // The identifier is free again.
  auto next = start("job-2");
  ASSERT_TRUE(next) << next.error().text;
  ASSERT_TRUE(finished("job-2"));
  EXPECT_EQ(envelopes().back()["message"]["type"], "result");
}

}  // namespace
}  // namespace hx::commands
