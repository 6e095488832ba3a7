// The clip render's commands through the program's router, the way the page
// calls them: the probe's answer for a source with non-square pixels, a job
// fed with cues by raw-body pushes that writes exports/<partial name> and
// ends with one result, whose frames match FFmpeg's crop of the same source
// frames; a cancel that ends with kind "cancelled" and no file; pushes for
// no running job.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <numeric>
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
  // A push whose body comes unread, `length` bytes long, counting what is
  // read of it.
  Reply push_unread(const std::string& job, std::size_t length, std::size_t& read) {
    auto left = std::make_shared<std::size_t>(length);
    PendingBody body(
        [left, &read](std::span<std::uint8_t> into) -> Result<std::size_t> {
          const std::size_t n = std::min(into.size(), *left);
          std::fill_n(into.begin(), n, std::uint8_t{0});
          *left -= n;
          read += n;
          return n;
        },
        length + 1);
    Invocation inv;
    inv.command = "push_trovel_clip_render_cues";
    inv.body = RawBody(std::move(body), {{"x-trovel-session-id", "s1"}, {"x-trovel-job-id", job}});
    inv.webview = view_;
    return test::route_and_wait(*router_, std::move(inv));
  }
  Json start_args(const std::string& job, const fs::path& source, const std::string& partial) {
    return {{"sessionId", "s1"},
            {"jobId", job},
            {"filePath", source.string()},
            {"projectId", "p1"},
            {"partialFileName", partial},
            {"segments", nullptr},
            {"width", 360},
            {"height", 640},
            {"bitrate", 700000},
            {"cues", true}};
  }
  // Whether a progress message of the job has come: the render reports one
  // before it waits for its first cue, with its file made.
  bool progress_came(const std::string& job) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Json& e : test::job_envelopes(*view_))
        if (e.value("jobId", "") == job && e["message"].value("type", "") == "progress") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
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

// One render per output: a second render into a partial file another one is
// writing is refused, and nothing else touches that file while it is
// written; the first's output decodes whole. A render that fails or is
// cancelled removes only the file it made, and only while its name still
// leads to it: a render whose file was moved on (finished under its export
// name) and whose name another file took leaves both as they are.
TEST_F(RenderCommands, OneRenderPerOutputAndNoneTouchesAFileItDidNotMake) {
  const fs::path source = sar_source();
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(call("start_trovel_clip_render", start_args("r1", source, "clip.mp4.partial")));
  EXPECT_EQ(test::error_of(call("start_trovel_clip_render", start_args("r2", source, "clip.mp4.partial"))),
            "Another render is already writing the file clip.mp4.partial.");
  EXPECT_FALSE(registry_->contains("r2"));
  ASSERT_TRUE(progress_came("r1"));
  const std::string busy = "The file clip.mp4.partial is still being written by a render.";
  EXPECT_EQ(test::error_of(call("remove_trovel_export_file", {{"projectId", "p1"}, {"fileName", "clip.mp4.partial"}})),
            busy);
  EXPECT_EQ(
      test::error_of(call("finish_trovel_export_file",
                          {{"projectId", "p1"}, {"partialFileName", "clip.mp4.partial"}, {"fileName", "clip.mp4"}})),
      busy);
  const double sw = (1080.0 * 360 / 640) / 1473.0;
  const Json cue = {{"t", 0.0},
                    {"panels", Json::array({{{"sx", (1 - sw) / 2},
                                             {"sy", 0.0},
                                             {"sw", sw},
                                             {"sh", 1.0},
                                             {"dx", 0},
                                             {"dy", 0},
                                             {"dw", 360},
                                             {"dh", 640}}})},
                    {"overlay", nullptr}};
  ASSERT_TRUE(push("r1", {{"cues", Json::array({cue})}, {"end", true}}));
  ASSERT_EQ(final_message("r1").value("type", ""), "result");
  ASSERT_TRUE(call("finish_trovel_export_file",
                   {{"projectId", "p1"}, {"partialFileName", "clip.mp4.partial"}, {"fileName", "clip.mp4"}}));
  EXPECT_EQ(rm::decoded_frames(exports() / "clip.mp4"), 50);
  const auto psnr = rm::psnr_y(
      exports() / "clip.mp4", source,
      [] {
        std::vector<int> all(50);
        std::iota(all.begin(), all.end(), 0);
        return all;
      }(),
      rm::centred_crop(1920, 1080, 135.0 / 176, 360, 640), 360, 640);
  ASSERT_EQ(psnr.size(), 50u);
  for (double p : psnr) EXPECT_GE(p, 30.0);

  // The orphan: its file goes on under another name, another file takes
  // its name, and then it is cancelled.
  ASSERT_TRUE(call("start_trovel_clip_render", start_args("r3", source, "orphan.mp4.partial")));
  ASSERT_TRUE(progress_came("r3"));
  fs::rename(exports() / "orphan.mp4.partial", exports() / "finished.mp4");
  test::write_file(exports() / "finished.mp4", "the finished export");
  test::write_file(exports() / "orphan.mp4.partial", "another render's file");
  ASSERT_TRUE(call("cancel_trovel_native_job", {{"sessionId", "s1"}, {"jobId", "r3"}}));
  EXPECT_EQ(final_message("r3")["payload"].value("code", ""), "cancelled");
  EXPECT_EQ(test::read_file(exports() / "finished.mp4"), "the finished export");
  EXPECT_EQ(test::read_file(exports() / "orphan.mp4.partial"), "another render's file");
  // Its own file it made new: a name already taken is never written over.
  ASSERT_TRUE(call("start_trovel_clip_render", start_args("r4", source, "orphan.mp4.partial")));
  EXPECT_EQ(final_message("r4")["payload"].value("message", ""),
            "The file orphan.mp4.partial is already in the exports folder.");
  EXPECT_EQ(test::read_file(exports() / "orphan.mp4.partial"), "another render's file");
}

// What the page sends is bounded before it costs: segments (how many, and
// inside the source), panels a cue, the body of a push (refused before it is
// read whole, and for no running render before a byte is read); a render
// given a plan it refused still ends within a second of its cancel.
TEST_F(RenderCommands, WhatThePageSendsIsBoundedBeforeItCosts) {
  const fs::path source = sar_source();  // 2 s long
  ASSERT_FALSE(source.empty());
  struct Case {
    Json segments;
    std::string error;
  };
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back({{"startSec", i * 0.001}, {"endSec", i * 0.001 + 0.00002}});
  int n = 0;
  for (const Case& c : {Case{Json::array({{{"startSec", 0.0}, {"endSec", 1e300}}}),
                             "The clip's segment 0–1e+300 s lies outside the video, which is 2 s long."},
                        Case{Json::array({{{"startSec", 0.5}, {"endSec", 1.0}}, {{"startSec", 2.0}, {"endSec", 2.2}}}),
                             "The clip's segment 2–2.2 s lies outside the video, which is 2 s long."},
                        Case{many, "A clip can be rendered from at most 1000 segments."}}) {
    EXPECT_EQ(
        test::error_of(call("probe_trovel_render_source", {{"filePath", source.string()}, {"segments", c.segments}})),
        c.error);
    const std::string job = "r5-" + std::to_string(n++);
    Json args = start_args(job, source, "bounded.mp4.partial");
    args["segments"] = c.segments;
    args["cues"] = false;
    auto started = call("start_trovel_clip_render", args);
    const std::string error = started ? final_message(job)["payload"].value("message", "") : test::error_of(started);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(fs::exists(exports() / "bounded.mp4.partial"));
  // An end a little past the source's is its end.
  auto probe = call("probe_trovel_render_source",
                    {{"filePath", source.string()}, {"segments", Json::array({{{"startSec", 1.5}, {"endSec", 2.3}}})}});
  ASSERT_TRUE(probe) << test::error_of(probe);

  std::size_t read = 0;
  EXPECT_EQ(test::error_of(push_unread("r6", 256u << 20, read)), "No clip render is running for job r6.");
  EXPECT_EQ(read, 0u);
  ASSERT_TRUE(call("start_trovel_clip_render", start_args("r6", source, "bounded.mp4.partial")));
  EXPECT_EQ(test::error_of(push_unread("r6", 256u << 20, read)),
            "The render's frame plan was refused: A frame plan push can carry at most 14 MiB.");
  EXPECT_LE(read, std::size_t{15} << 20);
  Json panels = Json::array();
  for (int i = 0; i < 20000; ++i)
    panels.push_back(
        {{"sx", 0.0}, {"sy", 0.0}, {"sw", 1.0}, {"sh", 1.0}, {"dx", 0}, {"dy", 0}, {"dw", 360}, {"dh", 640}});
  EXPECT_EQ(test::error_of(push("r6", {{"cues", Json::array({{{"t", 0.0}, {"panels", panels}, {"overlay", nullptr}}})},
                                       {"end", true}})),
            "The render's frame plan was refused: A cue can have at most 8 panels.");
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("cancel_trovel_native_job", {{"sessionId", "s1"}, {"jobId", "r6"}}));
  EXPECT_EQ(final_message("r6")["payload"].value("code", ""), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  EXPECT_FALSE(fs::exists(exports() / "bounded.mp4.partial"));
}

}  // namespace
}  // namespace hx::commands
