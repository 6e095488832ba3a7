// The clip render's commands through the program's router, the way the page
// calls them: the probe's answer for a source with non-square pixels, a job
// fed with cues by raw-body pushes that writes exports/<partial name> and
// ends with one result, whose frames match FFmpeg's crop of the same source
// frames; a cancel that ends with kind "cancelled" and no file; pushes for
// no running job.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/router.h"
#include "commands/table.h"
#include "core/json.h"
#include "render_clip/render_case.h"
#include "render_clip/render_media.h"
#include "support/recording_view.h"
#include "support/routed_call.h"
#include "support/test_support.h"
#include "video/jobs/registry.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
namespace rm = test::render_media;
using json::Json;
using namespace std::chrono_literals;

fs::path sar_source() {
  rm::SourceRecipe s;
  s.key = "anamorphic_135_176", s.width = 1920, s.height = 1080, s.rate = "25", s.sar = "135/176:max=1000",
  s.scenes = 2;
  return rm::source(s);
}

class RenderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_->activate_frontend_session("s1");
    router_ = std::make_unique<Router>(command_table());
    router_->manage(registry_);
  }
  Reply call(const std::string& command, Json args) {
    Invocation inv;
    inv.command = command;
    inv.body = std::move(args);
    inv.webview = view_;
    return test::route_and_wait(*router_, std::move(inv), 60s);
  }
  Reply push(const std::string& job, const Json& doc) {
    const std::string text = json::dump(doc);
    hx::ByteBuffer body(4 + text.size());
    for (int i = 0; i < 4; ++i) body[std::size_t(i)] = static_cast<std::uint8_t>(text.size() >> (8 * i));
    std::copy(text.begin(), text.end(), body.begin() + 4);
    Invocation inv;
    inv.command = "push_trovel_clip_render_cues";
    inv.body = RawBody(std::move(body), {{"x-trovel-session-id", "s1"}, {"x-trovel-job-id", job}});
    inv.webview = view_;
    return test::route_and_wait(*router_, std::move(inv));
  }
  // The job's final message (result or error), waited for with a deadline.
  Json final_message(const std::string& job) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Json& e : test::job_envelopes(*view_)) {
        if (e.value("jobId", "") != job) continue;
        const std::string type = e["message"].value("type", "");
        if (type == "result" || type == "error") return e["message"];
      }
      std::this_thread::sleep_for(20ms);
    }
    return Json();
  }
  int final_count(const std::string& job) {
    int n = 0;
    for (const Json& e : test::job_envelopes(*view_)) {
      const std::string type = e["message"].value("type", "");
      if (e.value("jobId", "") == job && (type == "result" || type == "error")) ++n;
    }
    return n;
  }
  fs::path exports() const { return home_.documents() / "Halvex/projects/p1/data/exports"; }

  test::FakeHome home_;
  std::shared_ptr<test::RecordingView> view_ = std::make_shared<test::RecordingView>();
  std::shared_ptr<video::NativeJobRegistry> registry_ = std::make_shared<video::NativeJobRegistry>();
  std::unique_ptr<Router> router_;
};

TEST_F(RenderCommands, ProbeAnswersTheShapeAsShownAndTheFramesTaken) {
  const fs::path source = sar_source();
  ASSERT_FALSE(source.empty());
  auto answer = call("probe_trovel_render_source", {{"filePath", source.string()},
                                                    {"segments", Json::array({{{"startSec", 0.5}, {"endSec", 1.0}}})}});
  ASSERT_TRUE(answer) << answer.error().text;
  const Json probe = answer->json();
  EXPECT_EQ(probe["displayWidth"], 1473);
  EXPECT_EQ(probe["displayHeight"], 1080);
  EXPECT_EQ(probe["codedWidth"], 1920);
  EXPECT_EQ(probe["codedHeight"], 1080);
  EXPECT_EQ(probe["rotation"], 0);
  EXPECT_EQ(probe["sampleAspect"], Json::array({135, 176}));
  EXPECT_DOUBLE_EQ(probe["frameRate"].get<double>(), 25.0);
  EXPECT_TRUE(probe["hasAudio"].get<bool>());
  const auto times = probe["frameTimes"].get<std::vector<double>>();
  ASSERT_EQ(times.size(), 13u);  // 0.48 (shortened) up to 0.96
  EXPECT_NEAR(times.front(), 0.48, 1e-6);
  EXPECT_NEAR(times.back(), 0.96, 1e-6);

  auto bad = call("probe_trovel_render_source", {{"filePath", (home_.home() / "missing.mp4").string()}});
  EXPECT_EQ(test::error_of(bad).rfind("This video cannot be rendered: it could not be opened (", 0), 0u)
      << test::error_of(bad);
}

TEST_F(RenderCommands, AJobFedWithCuesWritesItsPartialExportAndEndsWithOneResult) {
  const fs::path source = sar_source();
  ASSERT_FALSE(source.empty());
  const int W = 360, H = 640;
  const long long bitrate = rm::render_bitrate(W, H, 1.0);
  const Json segments = Json::array({{{"startSec", 0.3}, {"endSec", 1.7}}});
  auto started = call("start_trovel_clip_render", {{"sessionId", "s1"},
                                                   {"jobId", "r1"},
                                                   {"filePath", source.string()},
                                                   {"projectId", "p1"},
                                                   {"partialFileName", "clip.mp4.partial"},
                                                   {"segments", segments},
                                                   {"width", W},
                                                   {"height", H},
                                                   {"bitrate", bitrate},
                                                   {"keyframeIntervalSec", 2},
                                                   {"muteAudio", false},
                                                   {"cues", true}});
  ASSERT_TRUE(started) << started.error().text;
  // The page's plan: one centred window of the output's aspect, in fractions
  // of the frame as shown (1473 x 1080 here).
  const double sw = (1080.0 * W / H) / 1473.0;
  const Json cue = {
      {"t", 0.0},
      {"panels",
       Json::array(
           {{{"sx", (1 - sw) / 2}, {"sy", 0.0}, {"sw", sw}, {"sh", 1.0}, {"dx", 0}, {"dy", 0}, {"dw", W}, {"dh", H}}})},
      {"overlay", nullptr}};
  auto pushed = push("r1", {{"cues", Json::array({cue})}, {"end", true}});
  ASSERT_TRUE(pushed) << pushed.error().text;
  EXPECT_EQ(pushed->json()["accepted"], 1);

  const Json message = final_message("r1");
  ASSERT_EQ(message.value("type", ""), "result") << message.dump();
  const Json& result = message["payload"];
  EXPECT_EQ(result["width"], W);
  EXPECT_EQ(result["height"], H);
  EXPECT_EQ(result["bitrate"], bitrate);
  const fs::path file = exports() / "clip.mp4.partial";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(result["fileSize"].get<std::uintmax_t>(), fs::file_size(file));
  for (const Json& e : test::job_envelopes(*view_)) {
    if (e["message"].value("type", "") != "progress") continue;
    const Json& p = e["message"]["payload"];
    EXPECT_GE(p["ratio"].get<double>(), 0.0);
    EXPECT_LE(p["ratio"].get<double>(), 0.99);
  }

  auto probe = call("probe_trovel_render_source", {{"filePath", source.string()}, {"segments", segments}});
  ASSERT_TRUE(probe);
  const auto taken = probe->json()["frameTimes"].get<std::vector<double>>();
  EXPECT_EQ(result["frames"].get<std::size_t>(), taken.size());
  const auto indices = rm::source_indices(rm::frame_times(source), taken);
  const auto psnr = rm::psnr_y(file, source, indices, rm::centred_crop(1920, 1080, 135.0 / 176, W, H), W, H);
  ASSERT_EQ(psnr.size(), taken.size());
  for (double p : psnr) EXPECT_GE(p, 30.0);
  EXPECT_TRUE(rm::read_stream(file).has_audio);

  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(final_count("r1"), 1);
  EXPECT_FALSE(registry_->contains("r1"));
  // The job is over: its cues have nowhere to go.
  EXPECT_EQ(test::error_of(push("r1", {{"cues", Json::array({cue})}, {"end", true}})),
            "No clip render is running for job r1.");
}

TEST_F(RenderCommands, ACancelledJobEndsWithKindCancelledAndLeavesNoFile) {
  const fs::path source = sar_source();
  ASSERT_FALSE(source.empty());
  auto started = call("start_trovel_clip_render", {{"sessionId", "s1"},
                                                   {"jobId", "r2"},
                                                   {"filePath", source.string()},
                                                   {"projectId", "p1"},
                                                   {"partialFileName", "clip.mp4.partial"},
                                                   {"segments", nullptr},
                                                   {"width", 360},
                                                   {"height", 640},
                                                   {"bitrate", 700000},
                                                   {"cues", true}});
  ASSERT_TRUE(started) << started.error().text;
  // No plan comes: the job waits for one until it is cancelled.
  auto cancelled = call("cancel_trovel_native_job", {{"sessionId", "s1"}, {"jobId", "r2"}});
  ASSERT_TRUE(cancelled);
  const Json message = final_message("r2");
  ASSERT_EQ(message.value("type", ""), "error") << message.dump();
  EXPECT_EQ(message["payload"]["code"], "cancelled");
  EXPECT_EQ(message["payload"]["message"], "The render was cancelled.");
  EXPECT_FALSE(fs::exists(exports() / "clip.mp4.partial"));
  EXPECT_EQ(final_count("r2"), 1);
}

TEST_F(RenderCommands, StartRefusesWhatItCannotRenderBeforeAnyJob) {
  Json args = {{"sessionId", "s1"},
               {"jobId", "r3"},
               {"filePath", "/nowhere.mp4"},
               {"projectId", "p1"},
               {"partialFileName", "clip.mp4.partial"},
               {"width", 8192},
               {"height", 8192},
               {"bitrate", 6000000}};
  EXPECT_EQ(test::error_of(call("start_trovel_clip_render", args)),
            "H.264 output parameters exceed supported levels (8192×8192).");
  args["width"] = 361;
  EXPECT_EQ(test::error_of(call("start_trovel_clip_render", args)),
            "The output size 361×8192 is not an even size the render can make.");
  EXPECT_FALSE(registry_->contains("r3"));
  // A name that is not a partial export name would replace an export.
  args["width"] = 360, args["height"] = 640, args["partialFileName"] = "clip.mp4";
  ASSERT_TRUE(call("start_trovel_clip_render", args));
  const Json message = final_message("r3");
  EXPECT_EQ(message["payload"]["message"], "Invalid partial export file name: clip.mp4");
}

}  // namespace
}  // namespace hx::commands
