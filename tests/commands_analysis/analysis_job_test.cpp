// The analysis job through the program's router on an ffmpeg-made clip with
// the generated ONNX models: the phases and chunks in order and exactly one
// result last; a cancel while decoding gives no terminal message and frees
// the job identifier; the option `visionAblation` read in every form the
// command takes and refused in the others.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/trovel/analysis_commands.h"
#include "support/onnx_models.h"
#include "support/recording_view.h"
#include "support/routed_call.h"
#include "support/swapping_name.h"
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
  Reply start(const std::string& job, std::optional<Json> ablation = std::nullopt) {
    Json args = {{"sessionId", "s1"}, {"jobId", job},   {"filePath", (media_->path() / "clip.mp4").string()},
                 {"startTime", 0.0},  {"endTime", 3.0}, {"trackingMode", nullptr}};
    if (ablation) args["visionAblation"] = *ablation;
    return call("start_trovel_winml_analysis", std::move(args));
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

// A source that is a FIFO, or a name that keeps turning into one and back
// between the page's choice and the decoder's open: every job ends at once
// with its one message (a result, or the refusal) and frees its identifier,
// so no job holds its threads in the FIFO's open. A job still running after
// a few seconds is let go by opening the FIFO's other end, so a failure
// shows instead of hanging the run.
TEST_F(AnalysisJob, ASourceThatIsOrTurnsIntoAFifoEndsAtOnceWithOneMessage) {
  test::TempDir work;
  const auto run = [&](const std::string& job, const fs::path& file,
                       const std::function<void()>& release) -> std::optional<Json> {
    const std::size_t before = envelopes().size();
    auto started =
        call("start_trovel_winml_analysis",
             {{"sessionId", "s1"}, {"jobId", job}, {"filePath", file.string()}, {"startTime", 0.0}, {"endTime", 0.6}});
    EXPECT_TRUE(started) << started.error().text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool stuck = false;
    while (registry_->contains(job)) {
      if (std::chrono::steady_clock::now() > deadline) {
        stuck = true;
        release();
      }
      std::this_thread::sleep_for(5ms);
    }
    const auto sent = envelopes();
    std::vector<Json> finals;
    for (std::size_t k = before; k < sent.size(); ++k)
      if (sent[k]["message"]["type"] != "progress") finals.push_back(sent[k]["message"]);
    EXPECT_EQ(finals.size(), 1u) << job;
    if (stuck || finals.size() != 1) return std::nullopt;
    return finals.front();
  };
  const std::string refused = "Cannot open video: not a regular file";

  const fs::path fifo = work.path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto plain = run("fifo", fifo, [&] { test::release_fifo(fifo); });
  ASSERT_TRUE(plain) << "the job waited on the FIFO";
  EXPECT_EQ((*plain)["type"], "error");
  EXPECT_EQ((*plain)["payload"]["message"], refused);

  const fs::path name = work.path() / "clip.mp4";
  fs::copy_file(media_->path() / "clip.mp4", name);
  test::SwappingName swapping(name);
  ASSERT_TRUE(swapping.started());
  int results = 0;
  // At least twelve runs, and on until one was served (a row of quick
  // refusals can fall while the swapping thread waits for the processor).
  for (int i = 0; i < 60 && (i < 12 || results == 0); ++i) {
    auto end = run("swap-" + std::to_string(i), name, [&] { swapping.release(); });
    ASSERT_TRUE(end) << "job " << i << " waited on the FIFO";
    if ((*end)["type"] == "result") {
      ++results;
      EXPECT_EQ((*end)["payload"]["frameWidth"], 160);
    } else {
      EXPECT_EQ((*end)["payload"]["message"], refused) << end->dump();
    }
  }
  swapping.stop();
  EXPECT_GT(swapping.swaps(), 0);
  EXPECT_GT(results, 0);
}

// The option `visionAblation` as the command reads it: an object names the
// two switches, an array gives them by position, absent and null leave both
// recovery passes on; anything else fails the call as an invalid argument
// naming the key and the command, before a job is registered. Which passes
// ran is read from the finished job's counters.
TEST_F(AnalysisJob, VisionAblationSwitchesTheRecoveryPassesTheArgumentNames) {
  const std::string prefix = "invalid args `visionAblation` for command `start_trovel_winml_analysis`: ";
  const struct {
    const char* value;
    const char* text;
  } refused[] = {
      {R"([true,true,true])", "invalid length 3, expected fewer elements in array"},
      {R"([true,1])", "invalid type: integer `1`, expected a boolean"},
      {R"({"disableFaceTileRecovery":null})", "invalid type: null, expected a boolean"},
      {R"({"disableFaceTileRecovery":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"disableFaceRecovery":true})",
       "unknown field `disableFaceRecovery`, expected `disableObjectTileRecovery` or `disableFaceTileRecovery`"},
      {R"("x")", "invalid type: string \"x\", expected struct VisionAblationConfig"},
      {R"(true)", "invalid type: boolean `true`, expected struct VisionAblationConfig"},
      {R"(2.5)", "invalid type: floating point `2.5`, expected struct VisionAblationConfig"},
  };
  for (const auto& c : refused) {
    auto r = start("job-refused", Json::parse(c.value));
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().text, prefix + c.text) << c.value;
    EXPECT_TRUE(r.error().is(ErrorKind::invalid_input)) << c.value;
    EXPECT_FALSE(registry_->contains("job-refused")) << c.value;
  }
  EXPECT_TRUE(envelopes().empty());

  const struct {
    std::optional<const char*> value;
    bool object_off, face_off;
  } accepted[] = {
      {std::nullopt, false, false},
      {"null", false, false},
      {"{}", false, false},
      {"[]", false, false},
      {R"({"disableFaceTileRecovery":true})", false, true},
      {R"({"disableObjectTileRecovery":true,"disableFaceTileRecovery":false})", true, false},
      {"[true]", true, false},
      {"[false,true]", false, true},
      {"[true,true]", true, true},
  };
  int n = 0;
  for (const auto& c : accepted) {
    const std::string label = c.value.value_or("(absent)");
    const std::string job = "job-ablation-" + std::to_string(n++);
    const std::size_t before = envelopes().size();
    auto r = start(job, c.value ? std::optional<Json>(Json::parse(*c.value)) : std::nullopt);
    ASSERT_TRUE(r) << label << ": " << r.error().text;
    ASSERT_TRUE(finished(job)) << label;
    const auto sent = envelopes();
    ASSERT_GT(sent.size(), before) << label;
    ASSERT_EQ(sent.back()["message"]["type"], "result") << label << ": " << sent.back().dump();
    const Json& m = sent.back()["message"]["payload"]["metrics"];
    EXPECT_EQ(m["recoveryObjectPasses"].get<std::uint64_t>() == 0, c.object_off) << label << ": " << m.dump();
    EXPECT_EQ(m["recoveryFacePasses"].get<std::uint64_t>() == 0, c.face_off) << label << ": " << m.dump();
  }
}

}  // namespace
}  // namespace hx::commands
