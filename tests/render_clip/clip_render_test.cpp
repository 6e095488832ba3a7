// The clip render engine on footage ffmpeg makes (grain, motion, hard cuts)
// and on the odd sources users bring: every output frame against an FFmpeg
// crop and scale of the same source frame, the rate control read back from
// the stream, the audio fades as samples, the overlay's pixels, and the
// render's ends (cancel, a missing plan, a file that is no video).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavutil/cpu.h>
}

#include "core/json.h"
#include "core/runtime.h"
#include "render/clip_render.h"
#include "render/render_source.h"
#include "render_case.h"
#include "render_media.h"
#include "support/test_support.h"
#include "video/ffmpeg/frames.h"

namespace hx::render {
namespace {

namespace fs = std::filesystem;
namespace rm = test::render_media;
using namespace std::chrono_literals;

// 1080p30 footage, three one-second scenes: cuts at 1 s and 2 s.
rm::SourceRecipe footage() {
  rm::SourceRecipe s;
  s.key = "footage_1080p30";
  s.width = 1920, s.height = 1080, s.rate = "30";
  return s;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

// A request for the source at the render's standard bitrate for the size.
ClipRenderRequest request_for(const fs::path& source, std::optional<std::vector<Segment>> segments, int w, int h) {
  ClipRenderRequest r;
  r.source_path = source.string();
  r.segments = std::move(segments);
  r.width = w, r.height = h;
  r.bitrate = rm::render_bitrate(w, h, 1.0);
  return r;
}

struct Rendered {
  Result<ClipRenderSummary> summary = fail("not run");
  fs::path file;
};

Rendered render_to(const test::TempDir& dir, const ClipRenderRequest& request, const std::string& name = "out.mp4") {
  Rendered r;
  r.file = dir / name;
  const CancelFlag cancel;
  r.summary = render_clip_to_file(request, r.file.string(), cancel, nullptr);
  return r;
}

std::vector<double> taken_times(const fs::path& source, const std::optional<std::vector<Segment>>& segments) {
  const CancelFlag cancel;
  auto probe = probe_render_source(source.string(), segments, cancel);
  EXPECT_TRUE(probe) << test::error_of(probe);
  return probe ? probe->frame_times : std::vector<double>{};
}

// The frames of the render against the FFmpeg crop of their own source
// frames: as many frames as the probe lists, none under `floor` dB.
std::vector<double> check_frames(const fs::path& output, const fs::path& source,
                                 const std::optional<std::vector<Segment>>& segments, const rm::Crop& crop, int w,
                                 int h, double floor) {
  const auto taken = taken_times(source, segments);
  const auto indices = rm::source_indices(rm::frame_times(source), taken);
  EXPECT_EQ(rm::decoded_frames(output), static_cast<int>(taken.size()));
  const auto psnr = rm::psnr_y(output, source, indices, crop, w, h);
  EXPECT_EQ(psnr.size(), taken.size());
  for (std::size_t i = 0; i < psnr.size(); ++i)
    EXPECT_GE(psnr[i], floor) << "frame " << i << " (source frame " << indices[i] << ")";
  return psnr;
}

TEST(ClipRender, PlainCropOfGrainyFootageWithCutsMatchesFfmpegAtTheSameSettings) {
  const fs::path source = rm::source(footage());
  ASSERT_FALSE(source.empty());
  test::TempDir dir;
  // Two segments: the first crosses the cut at 1 s and starts inside a frame,
  // the second crosses the cut at 2 s.
  const ClipRenderRequest request = request_for(source, std::vector<Segment>{{0.21, 1.4}, {1.75, 2.7}}, 1080, 1920);
  ASSERT_EQ(request.bitrate, 6'000'000);
  const Rendered ours = render_to(dir, request);
  ASSERT_TRUE(ours.summary) << ours.summary.error().text;

  const rm::Crop crop = rm::centred_crop(1920, 1080, 1.0, 1080, 1920);
  const auto psnr = check_frames(ours.file, source, request.segments, crop, 1080, 1920, 30.0);
  ASSERT_FALSE(psnr.empty());
  EXPECT_EQ(ours.summary->frames, static_cast<std::int64_t>(psnr.size()));

  // FFmpeg's libx264 with the same fields on the same pictures.
  const auto taken = taken_times(source, request.segments);
  const auto indices = rm::source_indices(rm::frame_times(source), taken);
  std::string select;
  for (int i : indices) select += fmt::format("{}eq(n\\,{})", select.empty() ? "" : "+", i);
  const fs::path anchor = dir / "anchor.mp4";
  std::string log;
  std::vector<std::string> args = {
      "-i", source.string(), "-an", "-vf",
      fmt::format("select='{}',crop={}:{}:{}:{},scale=1080:1920:flags=bicubic,setsar=1,setpts=N/FRAME_RATE/TB", select,
                  crop.width, crop.height, crop.x, crop.y)};
  for (const std::string& a : rm::anchor_encoder_args(
           request.bitrate, 40, 60, encoder_threads(process_cores(), 1.19 + 0.95, 30, 1920), 1.19 + 0.95, 30))
    args.push_back(a);
  args.push_back(anchor.string());
  ASSERT_TRUE(rm::ffmpeg(args, &log)) << log;
  const auto anchor_psnr = rm::psnr_y(anchor, source, indices, crop, 1080, 1920);
  ASSERT_EQ(anchor_psnr.size(), psnr.size());
  EXPECT_GE(mean(psnr), mean(anchor_psnr) - 1.0) << "ours " << mean(psnr) << " dB, ffmpeg " << mean(anchor_psnr);
  // Both streams carry the same encoder settings, field by field.
  auto ours_fields = rm::x264_fields(rm::read_stream(ours.file).x264_settings);
  auto anchor_fields = rm::x264_fields(rm::read_stream(anchor).x264_settings);
  ASSERT_FALSE(ours_fields.empty());
  EXPECT_EQ(ours_fields, anchor_fields);
}

// The video stream's bits over its length, against the render's figure.
double bitrate_ratio(const rm::VideoStream& stream, long long bitrate) {
  long long bytes = 0;
  for (const auto& p : stream.packets) bytes += p.size;
  return bytes * 8.0 / stream.duration / static_cast<double>(bitrate);
}

// The core counts the render is planned for in the rate tests: whatever
// machine runs them, the encoder works as it would on each.
constexpr int kCoreCounts[] = {2, 8, 16, 32};

// Every output format at every quality: the bitrate read from the stream is
// within 5 % of the render's figure, a key frame comes at least every 2 s,
// and the encoder's own settings hold the rate buffer. Each case plans for
// another of the core counts, so every count meets every size.
TEST(ClipRender, BitrateKeyFramesAndRateBufferOfEveryFormatAndQuality) {
  // Sixteen seconds at 5 frames a second: grain and a cut every second on
  // few frames, so the test stays short.
  rm::SourceRecipe recipe = footage();
  recipe.key = "footage_1080p5_16s", recipe.rate = "5", recipe.scenes = 16, recipe.audio = false;
  const fs::path source = rm::source(recipe);
  ASSERT_FALSE(source.empty());
  struct Size {
    int w, h, level;
  };
  const Size sizes[] = {{1920, 1080, 40}, {1080, 1080, 40}, {1080, 1920, 40}, {1080, 1350, 40}};
  const std::pair<const char*, double> qualities[] = {{"draft", 0.55}, {"standard", 1.0}, {"high", 1.6}};
  test::TempDir dir;
  std::size_t n = 0;
  for (const Size& size : sizes) {
    for (const auto& [quality, factor] : qualities) {
      const int cores = kCoreCounts[n++ % std::size(kCoreCounts)];
      SCOPED_TRACE(fmt::format("{}x{} {}, {} cores", size.w, size.h, quality, cores));
      ClipRenderRequest request;
      request.source_path = source.string();
      request.width = size.w, request.height = size.h;
      request.bitrate = rm::render_bitrate(size.w, size.h, factor);
      request.mute_audio = true;
      request.cores = cores;
      const Rendered r = render_to(dir, request, fmt::format("{}x{}-{}.mp4", size.w, size.h, quality));
      ASSERT_TRUE(r.summary) << r.summary.error().text;
      const rm::VideoStream stream = rm::read_stream(r.file);
      ASSERT_EQ(stream.width, size.w);
      ASSERT_EQ(stream.height, size.h);
      ASSERT_EQ(stream.packets.size(), 80u);  // 16 s at 5 frames a second
      const double ratio = bitrate_ratio(stream, request.bitrate);
      EXPECT_GE(ratio, 0.95);
      EXPECT_LE(ratio, 1.05);
      EXPECT_EQ(stream.profile, 100);  // High
      EXPECT_EQ(stream.level, h264_level(size.w, size.h, request.bitrate).value());
      const auto fields = rm::x264_fields(stream.x264_settings);
      EXPECT_EQ(fields.at("rc"), "cbr");  // x264 names a maxrate equal to the bitrate so
      EXPECT_EQ(fields.at("bitrate"), std::to_string(request.bitrate / 1000));
      EXPECT_EQ(fields.at("vbv_maxrate"), std::to_string(request.bitrate / 1000));
      EXPECT_EQ(fields.at("vbv_bufsize"), std::to_string(request.bitrate / 1000));
      // Five pictures a second leave no room for frame threads.
      const EncoderThreads threads = encoder_threads(cores, 16, 5, size.h);
      EXPECT_TRUE(threads.sliced);
      EXPECT_EQ(fields.at("sliced_threads"), "1");
      EXPECT_EQ(fields.at("threads"), std::to_string(threads.count));
      EXPECT_EQ(fields.at("keyint"), "10");
      double last_key = -1;
      for (const auto& p : stream.packets) {
        if (!p.key) continue;
        if (last_key >= 0) { EXPECT_LE(p.time - last_key, 2.0 + 1e-6); }
        last_key = p.time;
      }
      EXPECT_GE(stream.duration - last_key, 0.0);
      EXPECT_LE(stream.duration - last_key, 2.0 + 1.0 / 5);
    }
  }
}

// Short clips of 30 fps footage with grain and a cut every second carry the
// figure on every core count: within 5 % from 5 s, within 10 % at 2 s. So
// does a 5 s clip that cuts halfway from heavy grain to a plainer picture,
// where the rate control takes a while to spend what the picture no longer
// needs.
TEST(ClipRender, ShortClipsCarryTheBitrateOnEveryCoreCount) {
  rm::SourceRecipe recipe = footage();
  recipe.key = "footage_1080p30_6s", recipe.scenes = 6, recipe.audio = false;
  const fs::path grainy = rm::source(recipe);
  ASSERT_FALSE(grainy.empty());
  const std::string scene = "testsrc2=s=1920x1080:r=30,trim=duration=2.5,setpts=PTS-STARTPTS";
  const fs::path plainer = rm::made_source(
      "grain_to_plain_1080p30_5s", ".mp4",
      {"-filter_complex",
       fmt::format("{0},format=yuv420p,noise=alls=20:allf=t+u:all_seed=7[a];{0},hflip,format=yuv420p,noise=alls=4:"
                   "allf=t+u:all_seed=7[b];[a][b]concat=n=2[v]",
                   scene),
       "-map",
       "[v]",
       "-filter_threads",
       "1",
       "-filter_complex_threads",
       "1",
       "-threads",
       "1",
       "-c:v",
       "libx264",
       "-preset",
       "veryfast",
       "-crf",
       "20",
       "-g",
       "30",
       "-pix_fmt",
       "yuv420p"});
  ASSERT_FALSE(plainer.empty());
  struct Clip {
    const fs::path* source;
    Segment segment;
    double tolerance;
  };
  // The grainy footage's clips start inside its first scene, so they begin
  // with the grain, not a cut.
  const Clip clips[] = {{&grainy, {0.5, 2.5}, 0.10}, {&grainy, {0.5, 5.5}, 0.05}, {&plainer, {0, 5}, 0.05}};
  test::TempDir dir;
  for (const int cores : kCoreCounts) {
    for (const Clip& clip : clips) {
      const double seconds = clip.segment.end_sec - clip.segment.start_sec;
      SCOPED_TRACE(fmt::format("{} s of {} on {} cores", seconds, clip.source->filename().string(), cores));
      ClipRenderRequest request = request_for(*clip.source, std::vector<Segment>{clip.segment}, 1080, 1920);
      request.mute_audio = true;
      request.cores = cores;
      const Rendered r = render_to(dir, request, "short.mp4");
      ASSERT_TRUE(r.summary) << r.summary.error().text;
      const rm::VideoStream stream = rm::read_stream(r.file);
      ASSERT_EQ(stream.packets.size(), static_cast<std::size_t>(std::lround(seconds * 30)));
      const double ratio = bitrate_ratio(stream, request.bitrate);
      EXPECT_GE(ratio, 1 - clip.tolerance);
      EXPECT_LE(ratio, 1 + clip.tolerance);
    }
  }
}

// A clip long enough for frame threads carries the figure too: twenty
// seconds of 720p30 footage with grain and a cut every second, the encoder
// planned for 2 and for 32 cores.
TEST(ClipRender, LongClipOnFrameThreadsCarriesTheBitrate) {
  rm::SourceRecipe recipe = footage();
  recipe.key = "footage_720p30_21s", recipe.width = 1280, recipe.height = 720, recipe.scenes = 21;
  recipe.audio = false;
  const fs::path source = rm::source(recipe);
  ASSERT_FALSE(source.empty());
  test::TempDir dir;
  for (const int cores : {2, 32}) {
    SCOPED_TRACE(fmt::format("{} cores", cores));
    ClipRenderRequest request = request_for(source, std::vector<Segment>{{0.5, 20.5}}, 720, 1280);
    request.mute_audio = true;
    request.cores = cores;
    const Rendered r = render_to(dir, request, fmt::format("long-{}.mp4", cores));
    ASSERT_TRUE(r.summary) << r.summary.error().text;
    const rm::VideoStream stream = rm::read_stream(r.file);
    ASSERT_EQ(stream.packets.size(), 600u);
    const auto fields = rm::x264_fields(stream.x264_settings);
    EXPECT_EQ(fields.at("sliced_threads"), "0");
    EXPECT_EQ(fields.at("threads"), cores == 2 ? "2" : "5");
    const double ratio = bitrate_ratio(stream, request.bitrate);
    EXPECT_GE(ratio, 0.95);
    EXPECT_LE(ratio, 1.05);
  }
}

// Frame threads by the frame rate, the clip's length and the picture's
// rows, never more than the cores; slices where frame threads would be
// fewer than two.
TEST(ClipRender, EncoderThreadPlan) {
  struct Case {
    int cores;
    double seconds, rate;
    int height;
    EncoderThreads threads;
  };
  const Case cases[] = {
      {1, 60, 30, 1920, {1, false}},   {2, 60, 30, 1920, {2, false}},
      {4, 60, 30, 1920, {4, false}},   {16, 60, 30, 1920, {5, false}},
      {32, 60, 30, 1920, {5, false}},  {16, 60, 24, 1920, {4, false}},
      {16, 60, 60, 1920, {10, false}}, {16, 60, 60, 1080, {8, false}},
      {16, 2, 30, 1920, {16, true}},   {16, 3, 30, 1920, {2, false}},
      {16, 5, 30, 1920, {3, false}},   {8, 16, 5, 1080, {8, true}},
      {32, 16, 5, 1080, {16, true}},   {2, 16, 5, 1080, {2, true}},
      {16, 60, 30, 200, {16, true}},   {16, 60, std::nan(""), 1920, {16, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} cores, {} s at {} fps, {} high", c.cores, c.seconds, c.rate, c.height));
    const EncoderThreads t = encoder_threads(c.cores, c.seconds, c.rate, c.height);
    EXPECT_EQ(t.count, c.threads.count);
    EXPECT_EQ(t.sliced, c.threads.sliced);
  }
}

TEST(ClipRender, LevelTableAndItsLimit) {
  EXPECT_EQ(h264_level(1080, 1920, 3'300'000).value(), 40);  // 8160 macroblocks
  EXPECT_EQ(h264_level(1280, 720, 4'000'000).value(), 31);
  EXPECT_EQ(h264_level(1920, 1080, 30'000'000).value(), 41);
  // The macroblock rate: 8160 macroblocks at 30, 50 and 60 frames a second.
  EXPECT_EQ(h264_level(1080, 1920, 3'300'000, 30).value(), 40);
  EXPECT_EQ(h264_level(1080, 1920, 3'300'000, 50).value(), 42);
  EXPECT_EQ(h264_level(1080, 1920, 3'300'000, 60).value(), 42);
  EXPECT_EQ(h264_level(1280, 720, 4'000'000, 60).value(), 32);
  EXPECT_EQ(test::error_of(h264_level(8192, 8192, 6'000'000)),
            "H.264 output parameters exceed supported levels (8192×8192).");
}

// The odd sources users bring, each rendered as one centred crop across a
// cut and compared frame by frame with FFmpeg's crop of the frame as it is
// shown (ffmpeg turns it by its rotation; the crop's width takes the sample
// aspect into account).
struct OddSource {
  rm::SourceRecipe recipe;
  int display_w, display_h;  // what the probe must answer
  int shown_w, shown_h;      // the frame ffmpeg hands its filters (rotated, not stretched)
  double sar;
  int out_w, out_h;
};

void PrintTo(const OddSource& c, std::ostream* os) { *os << c.recipe.key; }

class OddSources : public ::testing::TestWithParam<OddSource> {};

TEST_P(OddSources, RenderWithTheirDisplayShape) {
  const OddSource& c = GetParam();
  const fs::path source = rm::source(c.recipe);
  ASSERT_FALSE(source.empty());
  const CancelFlag cancel;
  const std::vector<Segment> segments{{0.3, 1.7}};
  auto probe = probe_render_source(source.string(), segments, cancel);
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_EQ(probe->shape.display_width, c.display_w);
  EXPECT_EQ(probe->shape.display_height, c.display_h);
  // The turn's direction shows in the pictures: a wrong one fails every frame below.
  if (c.recipe.rotate == 0 || c.recipe.rotate == 180) {
    EXPECT_EQ(probe->shape.rotation, c.recipe.rotate);
  } else {
    EXPECT_TRUE(probe->shape.rotation == 90 || probe->shape.rotation == 270) << probe->shape.rotation;
  }

  test::TempDir dir;
  const Rendered r = render_to(dir, request_for(source, segments, c.out_w, c.out_h));
  ASSERT_TRUE(r.summary) << r.summary.error().text;
  const rm::Crop crop = rm::centred_crop(c.shown_w, c.shown_h, c.sar, c.out_w, c.out_h);
  const auto psnr = check_frames(r.file, source, segments, crop, c.out_w, c.out_h, 30.0);
  EXPECT_FALSE(psnr.empty());
}

rm::SourceRecipe recipe(std::string key, int w, int h, std::string rate, std::string sar = "1", int rotate = 0,
                        std::string pix_fmt = "yuv420p", bool vfr = false) {
  rm::SourceRecipe s;
  s.key = std::move(key);
  s.width = w, s.height = h, s.rate = std::move(rate), s.sar = std::move(sar), s.rotate = rotate;
  s.pix_fmt = std::move(pix_fmt), s.vfr = vfr, s.scenes = 2;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, OddSources,
    ::testing::Values(
        OddSource{recipe("anamorphic_135_176", 1920, 1080, "25", "135/176:max=1000"), 1473, 1080, 1920, 1080,
                  135.0 / 176, 360, 640},
        OddSource{recipe("hdv_1440", 1440, 1080, "50", "4/3"), 1920, 1080, 1440, 1080, 4.0 / 3, 360, 640},
        OddSource{recipe("sar_8_9", 720, 480, "30000/1001", "8/9"), 640, 480, 720, 480, 8.0 / 9, 480, 480},
        OddSource{recipe("rotate_90", 640, 360, "30", "1", 90), 360, 640, 360, 640, 1.0, 360, 640},
        OddSource{recipe("rotate_180", 640, 360, "30", "1", 180), 640, 360, 640, 360, 1.0, 360, 360},
        OddSource{recipe("rotate_270", 640, 360, "30", "1", 270), 360, 640, 360, 640, 1.0, 360, 640},
        OddSource{recipe("odd_1918x1078", 1918, 1078, "24000/1001"), 1918, 1078, 1918, 1078, 1.0, 360, 640},
        OddSource{recipe("odd_1279x719", 1279, 719, "60", "1", 0, "yuv444p"), 1279, 719, 1279, 719, 1.0, 640, 360},
        OddSource{recipe("vfr", 640, 360, "30", "1", 0, "yuv420p", true), 640, 360, 640, 360, 1.0, 360, 640},
        OddSource{recipe("ten_bit", 1280, 720, "25", "1", 0, "yuv420p10le"), 1280, 720, 1280, 720, 1.0, 360, 640}),
    [](const ::testing::TestParamInfo<OddSource>& info) { return info.param.recipe.key; });

// The page's body for one push: a little-endian u32 JSON length, the JSON,
// then the overlay bytes.
std::vector<std::uint8_t> cue_body(const json::Json& doc, const std::vector<std::uint8_t>& payload) {
  const std::string text = json::dump(doc);
  const auto n = static_cast<std::uint32_t>(text.size());
  std::vector<std::uint8_t> body(4 + text.size() + payload.size());
  for (int i = 0; i < 4; ++i) body[std::size_t(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(text.begin(), text.end(), body.begin() + 4);
  std::copy(payload.begin(), payload.end(), body.begin() + 4 + static_cast<std::ptrdiff_t>(text.size()));
  return body;
}

json::Json panel(int x, int y, int w, int h, int dx, int dy, int dw, int dh) {
  return {{"sx", x / 1920.0}, {"sy", y / 1080.0}, {"sw", w / 1920.0}, {"sh", h / 1080.0},
          {"dx", dx},         {"dy", dy},         {"dw", dw},         {"dh", dh}};
}

// A split layout from the page's cues, pushed while the render waits for
// them: each half against the FFmpeg crop of its own source rectangle, the
// layout changing at the cue's time, and an opaque caption box blended into
// its rows until a cue without overlay.
TEST(ClipRender, CuesDrawTheirPanelsAndOverlayFromTheirTimeOn) {
  const fs::path source = rm::source(footage());
  ASSERT_FALSE(source.empty());
  const int W = 540, H = 960;
  CueQueue queue(W, H);
  test::TempDir dir;
  ClipRenderRequest request = request_for(source, std::vector<Segment>{{0.5, 2.5}}, W, H);
  request.cues = &queue;
  request.mute_audio = true;

  // Two source windows of 576 x 512 (the halves' aspect), on even pixels.
  const rm::Crop a{64, 100, 576, 512}, b{1216, 400, 576, 512};
  auto top = [](const rm::Crop& c) { return panel(c.x, c.y, c.width, c.height, 0, 0, W, H / 2); };
  auto bottom = [](const rm::Crop& c) { return panel(c.x, c.y, c.width, c.height, 0, H / 2, W, H / 2); };
  // Caption rows 800..880: the left half opaque red, the right half clear.
  std::vector<std::uint8_t> overlay(std::size_t(W) * 80 * 4, 0);
  for (int r = 0; r < 80; ++r)
    for (int c = 0; c < W / 2; ++c) {
      std::uint8_t* px = overlay.data() + (std::size_t(r) * W + c) * 4;
      px[0] = 255, px[3] = 255;
    }
  const json::Json first = {
      {"cues",
       json::Json::array({{{"t", 0.0},
                           {"panels", {top(a), bottom(b)}},
                           {"overlay", {{"top", 800}, {"rows", 80}, {"offset", 0}, {"length", overlay.size()}}}}})},
      {"end", false}};
  const json::Json second = {
      {"cues", json::Json::array({{{"t", 1.5}, {"panels", {top(b), bottom(a)}}, {"overlay", "same"}},
                                  {{"t", 2.0}, {"panels", {top(b), bottom(a)}}, {"overlay", nullptr}}})},
      {"end", true}};
  std::thread page([&] {
    std::this_thread::sleep_for(150ms);  // the render starts with no plan and waits
    ASSERT_TRUE(queue.push(cue_body(first, overlay)));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(queue.push(cue_body(second, {})));
  });
  const Rendered r = render_to(dir, request);
  page.join();
  ASSERT_TRUE(r.summary) << r.summary.error().text;

  const auto taken = taken_times(source, request.segments);
  const auto indices = rm::source_indices(rm::frame_times(source), taken);
  ASSERT_EQ(rm::decoded_frames(r.file), static_cast<int>(taken.size()));
  std::vector<int> before, after;
  for (std::size_t i = 0; i < taken.size(); ++i) (taken[i] < 1.5 - 1e-4 ? before : after).push_back(indices[i]);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  // Each half of each part of the clip against its own source window; the
  // output is cut to the same frames by its own select.
  auto half = [&](const std::vector<int>& frames, const rm::Crop& crop, int y, std::size_t first_out) {
    const std::string pick = fmt::format("select='between(n\\,{}\\,{})',crop={}:{}:0:{},", first_out,
                                         first_out + frames.size() - 1, W, 320, y);
    // Rows 0..320 of each half: clear of the caption rows.
    const auto psnr = rm::psnr_y(r.file, source, frames, crop, W, H / 2, ",crop=540:320:0:0", pick);
    EXPECT_EQ(psnr.size(), frames.size());
    for (double p : psnr) EXPECT_GE(p, 30.0);
  };
  half(before, a, 0, 0);
  half(before, b, H / 2, 0);
  half(after, b, 0, before.size());
  half(after, a, H / 2, before.size());

  const auto red = rm::region_means(r.file, 8, 804, 256, 72);
  const auto clear = rm::region_means(r.file, W / 2 + 8, 804, 256, 72);
  ASSERT_EQ(red.size(), taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i] < 2.0 - 1e-4) {
      // BT.709 limited range red: Y 63, U 102, V 240.
      EXPECT_NEAR(red[i][0], 63, 4) << i;
      EXPECT_NEAR(red[i][1], 102, 4) << i;
      EXPECT_NEAR(red[i][2], 240, 4) << i;
    } else {
      EXPECT_LT(red[i][2], 200) << i;
    }
    EXPECT_LT(clear[i][2], 200) << i;
  }
}

// Caption words as the page would draw them, from a 5 x 7 bitmap font at
// 6 px a dot: the fills (white, then gold) with a soft one-pixel edge in
// the difference layer, a near-black outline three pixels wide around them
// (under the soft edge too) in the normal layer.
struct CaptionArt {
  static constexpr int kTop = 400, kRows = 80;  // the overlay's rows
  int width = 0;
  std::vector<std::uint8_t> outline, fills;        // RGBA of the overlay's rows
  int box_x = 0, box_y = 0, box_w = 0, box_h = 0;  // the region the words touch
};

CaptionArt caption_art(int width) {
  static const std::map<char, std::array<const char*, 7>> font = {
      {'N', {"X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X", "X...X"}},
      {'E', {"XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"}},
      {'W', {"X...X", "X...X", "X...X", "X.X.X", "X.X.X", "XX.XX", "X...X"}},
      {'M', {"X...X", "XX.XX", "X.X.X", "X.X.X", "X...X", "X...X", "X...X"}},
      {'I', {".XXX.", "..X..", "..X..", "..X..", "..X..", "..X..", ".XXX."}},
      {'X', {"X...X", "X...X", ".X.X.", "..X..", ".X.X.", "X...X", "X...X"}},
      {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}}};
  const std::string text = "NEW MIX";
  constexpr int kDot = 6, kLeft = 54, kTextTop = 420;
  CaptionArt art;
  art.width = width;
  const int rows = CaptionArt::kRows;
  // Which word covers each pixel of the overlay's rows: 0 none, 1 first, 2 second.
  std::vector<int> lit(std::size_t(width) * rows, 0);
  int word = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') word = 2;
    const auto& glyph = font.at(text[i]);
    for (int gy = 0; gy < 7; ++gy)
      for (int gx = 0; gx < 5; ++gx) {
        if (glyph[std::size_t(gy)][gx] != 'X') continue;
        for (int y = 0; y < kDot; ++y)
          for (int x = 0; x < kDot; ++x) {
            const int px = kLeft + int(i) * 6 * kDot + gx * kDot + x;
            const int py = kTextTop - CaptionArt::kTop + gy * kDot + y;
            lit[std::size_t(py) * width + px] = word;
          }
      }
  }
  art.outline.assign(lit.size() * 4, 0);
  art.fills.assign(lit.size() * 4, 0);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x) {
      const std::size_t i = std::size_t(y) * width + x;
      int near = 0, nearest = 99;  // the nearest fill's word and its distance
      for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
          const int yy = y + dy, xx = x + dx;
          if (yy < 0 || yy >= rows || xx < 0 || xx >= width) continue;
          const int w = lit[std::size_t(yy) * width + xx];
          const int d = std::max(std::abs(dx), std::abs(dy));
          if (w != 0 && d < nearest) nearest = d, near = w;
        }
      if (nearest > 3) continue;
      if (nearest >= 1) {
        std::uint8_t* o = art.outline.data() + 4 * i;
        o[0] = o[1] = o[2] = 5, o[3] = 255;
      }
      if (nearest <= 1) {
        std::uint8_t* f = art.fills.data() + 4 * i;
        f[0] = 255, f[1] = near == 1 ? 255 : 215, f[2] = near == 1 ? 255 : 0;
        f[3] = nearest == 0 ? 255 : 96;
      }
    }
  art.box_x = kLeft - 4, art.box_y = kTextTop - 4;
  art.box_w = int(text.size()) * 6 * kDot + 8, art.box_h = 7 * kDot + 8;
  return art;
}

// What the canvas makes of the words over a picture (packed RGB of the
// output): the outline drawn over it, then the fills by difference (or, with
// `plain_fill`, drawn over it as they are). R, G and B of each pixel, 0..255.
std::vector<double> expected_rgb(const std::vector<std::uint8_t>& picture, const CaptionArt& art, bool difference,
                                 bool plain_fill) {
  std::vector<double> out(picture.begin(), picture.end());
  for (int y = 0; y < CaptionArt::kRows; ++y)
    for (int x = 0; x < art.width; ++x) {
      const std::size_t i = std::size_t(y) * art.width + x;
      double* px = out.data() + (std::size_t(CaptionArt::kTop + y) * art.width + x) * 3;
      const std::uint8_t* o = art.outline.data() + 4 * i;
      const std::uint8_t* f = art.fills.data() + 4 * i;
      for (int ch = 0; ch < 3; ++ch) {
        const double oa = o[3] / 255.0;
        double v = px[ch] * (1 - oa) + o[ch] * oa;
        if (difference) {
          const double fa = f[3] / 255.0;
          v = v * (1 - fa) + fa * (plain_fill ? f[ch] : std::fabs(v - f[ch]));
        }
        px[ch] = v;
      }
    }
  return out;
}

// PSNR of Y, U and V of a yuv420p picture over the region the words touch,
// against RGB in the output's matrix (limited range), its U and V the mean
// of each 2x2 block.
std::array<double, 3> box_psnr(const std::vector<std::uint8_t>& yuv, const std::vector<double>& rgb,
                               const CaptionArt& art, int height, double kr, double kb) {
  const int w = art.width, cw = w / 2;
  const double kg = 1 - kr - kb;
  std::array<double, 3> sum{};
  for (int y = art.box_y; y < art.box_y + art.box_h; y += 2)
    for (int x = art.box_x; x < art.box_x + art.box_w; x += 2) {
      double u = 0, v = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const double* p = rgb.data() + (std::size_t(y + dy) * w + x + dx) * 3;
          const double luma = kr * p[0] + kg * p[1] + kb * p[2];
          const double want = 16 + 219 * luma / 255;
          const double got = yuv[std::size_t(y + dy) * w + x + dx];
          sum[0] += (got - want) * (got - want);
          u += 128 + 224 * (p[2] - luma) / (2 * (1 - kb)) / 255;
          v += 128 + 224 * (p[0] - luma) / (2 * (1 - kr)) / 255;
        }
      const std::size_t c = std::size_t(w) * height + std::size_t(y / 2) * cw + x / 2;
      const double du = yuv[c] - u / 4, dv = yuv[c + std::size_t(cw) * (height / 2)] - v / 4;
      sum[1] += du * du;
      sum[2] += dv * dv;
    }
  const double n = double(art.box_w) * art.box_h;
  std::array<double, 3> out{};
  for (int p = 0; p < 3; ++p) {
    const double mse = sum[std::size_t(p)] / (p == 0 ? n : n / 4);
    out[std::size_t(p)] = mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  }
  return out;
}

struct DifferenceCase {
  std::string key;
  int width, height;
  const char* matrix;  // the output's matrix, as ffmpeg's scale names it
  double kr, kb;
};

void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.key; }

class DifferenceLayer : public ::testing::TestWithParam<DifferenceCase> {};

// Captions whose fill inverts the video under it, on grainy footage with a
// cut: every frame of the render, in the rows of the words, against what the
// canvas makes of them over an FFmpeg RGB decode of the same source frame
// (turned to Y, U and V with the output's matrix). The layer holds on while
// a cue names the overlay "same" and goes with an overlay that has none.
TEST_P(DifferenceLayer, InvertsThePictureUnderTheFillsAfterTheNormalLayer) {
  const DifferenceCase& c = GetParam();
  rm::SourceRecipe recipe;
  recipe.key = c.key, recipe.width = c.width, recipe.height = c.height, recipe.scenes = 2, recipe.audio = false;
  const fs::path source = rm::source(recipe);
  ASSERT_FALSE(source.empty());
  const int W = 360, H = 640;
  const rm::Crop crop = rm::centred_crop(c.width, c.height, 1.0, W, H);
  const json::Json panels = json::Json::array({{{"sx", double(crop.x) / c.width},
                                                {"sy", double(crop.y) / c.height},
                                                {"sw", double(crop.width) / c.width},
                                                {"sh", double(crop.height) / c.height},
                                                {"dx", 0},
                                                {"dy", 0},
                                                {"dw", W},
                                                {"dh", H}}});
  const CaptionArt art = caption_art(W);
  std::vector<std::uint8_t> payload = art.outline;
  payload.insert(payload.end(), art.fills.begin(), art.fills.end());
  payload.insert(payload.end(), art.outline.begin(), art.outline.end());
  const std::size_t layer = art.outline.size();
  const json::Json both = {{"top", CaptionArt::kTop},
                           {"rows", CaptionArt::kRows},
                           {"offset", 0},
                           {"length", layer},
                           {"difference", {{"offset", layer}, {"length", layer}}}};
  const json::Json outline_only = {
      {"top", CaptionArt::kTop}, {"rows", CaptionArt::kRows}, {"offset", 2 * layer}, {"length", layer}};
  const json::Json cues = json::Json::array({{{"t", 0.0}, {"panels", panels}, {"overlay", both}},
                                             {{"t", 0.8}, {"panels", panels}, {"overlay", "same"}},
                                             {{"t", 1.2}, {"panels", panels}, {"overlay", outline_only}}});
  CueQueue queue(W, H);
  ASSERT_TRUE(queue.push(cue_body({{"cues", cues}, {"end", true}}, payload)));
  test::TempDir dir;
  ClipRenderRequest request = request_for(source, std::vector<Segment>{{0.4, 1.5}}, W, H);
  request.cues = &queue;
  // Bits enough for the words' hard edges on grain, so what is left is the blend.
  request.bitrate = 20'000'000;
  const Rendered r = render_to(dir, request);
  ASSERT_TRUE(r.summary) << r.summary.error().text;

  const auto taken = taken_times(source, request.segments);
  const auto indices = rm::source_indices(rm::frame_times(source), taken);
  const auto ours = rm::raw_frames(r.file, "format=yuv420p", std::size_t(W) * H * 3 / 2);
  const auto pictures = rm::raw_frames(
      source,
      fmt::format("select='{}',crop={}:{}:{}:{},scale={}:{}:flags=bicubic,format=yuv420p,setsar=1,"
                  "scale=w=iw:h=ih:in_color_matrix={}:in_range=tv:out_range=pc,format=rgb24",
                  rm::select_expression(indices), crop.width, crop.height, crop.x, crop.y, W, H, c.matrix),
      std::size_t(W) * H * 3);
  ASSERT_EQ(ours.size(), taken.size());
  ASSERT_EQ(pictures.size(), taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(fmt::format("frame {} at {} s", i, taken[i]));
    const bool difference = taken[i] < 1.2 - 1e-4;
    const auto psnr = box_psnr(ours[i], expected_rgb(pictures[i], art, difference, false), art, H, c.kr, c.kb);
    // Luma well clear of the 35 dB a wrong matrix gives; chroma also pays
    // for the 2x2 blocks the words' edges cut.
    EXPECT_GE(psnr[0], 40.0) << "Y";
    EXPECT_GE(psnr[1], 33.0) << "U";
    EXPECT_GE(psnr[2], 33.0) << "V";
    if (difference) {
      // Plain fills over the same picture are far from it: the check tells them apart.
      const auto plain = box_psnr(ours[i], expected_rgb(pictures[i], art, true, true), art, H, c.kr, c.kb);
      EXPECT_LT(plain[0], 20.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Matrices, DifferenceLayer,
                         ::testing::Values(DifferenceCase{"grain_640x360", 640, 360, "bt601", 0.299, 0.114},
                                           DifferenceCase{"grain_1280x720", 1280, 720, "bt709", 0.2126, 0.0722}),
                         [](const ::testing::TestParamInfo<DifferenceCase>& info) { return info.param.key; });

// A difference layer must be the size of its overlay and lie inside the body.
TEST(CueBatch, ADifferenceLayerOutsideItsOverlayIsRefused) {
  const std::vector<std::uint8_t> payload(std::size_t(4) * 2 * 4 * 2, 0);
  const json::Json panels =
      json::Json::array({{{"sx", 0}, {"sy", 0}, {"sw", 1}, {"sh", 1}, {"dx", 0}, {"dy", 0}, {"dw", 4}, {"dh", 4}}});
  struct Case {
    json::Json difference;
    std::string error;
  };
  for (const Case& c :
       {Case{{{"offset", 32}, {"length", 32}}, "<ok>"},
        Case{{{"offset", 32}, {"length", 16}}, "A cue overlay's difference layer is not rows x width x 4 bytes"},
        Case{{{"offset", 48}, {"length", 32}}, "A cue overlay's difference layer lies outside the body"},
        Case{"same", "A cue overlay's `difference` must be null or an object"}}) {
    const json::Json overlay = {{"top", 0}, {"rows", 2}, {"offset", 0}, {"length", 32}, {"difference", c.difference}};
    auto batch = parse_cue_batch(
        cue_body({{"cues", json::Json::array({{{"t", 0}, {"panels", panels}, {"overlay", overlay}}})}}, payload), 4, 4,
        nullptr);
    EXPECT_EQ(test::error_of(batch), c.error) << json::dump(c.difference);
    if (batch) { EXPECT_EQ(batch->cues.at(0).overlay->difference.size(), 32u); }
  }
}

// A page that pushes only when it hears of progress, one cue per frame up to
// two seconds of output ahead, as the page does: a fast render never waits
// for a cue the page would only send after a progress message it never gets.
TEST(ClipRender, CuesPushedOnProgressNeverStallTheRender) {
  rm::SourceRecipe recipe;
  recipe.key = "silent_320x180", recipe.width = 320, recipe.height = 180, recipe.audio = false, recipe.scenes = 2;
  const fs::path source = rm::source(recipe);
  ASSERT_FALSE(source.empty());
  const std::vector<Segment> segments{{0.0, 0.6}, {1.2, 2.0}};
  const auto times = taken_times(source, segments);
  ASSERT_FALSE(times.empty());
  const int W = 180, H = 320;
  CueQueue queue(W, H);
  ClipRenderRequest request = request_for(source, segments, W, H);
  request.cues = &queue;
  request.cue_timeout = 3s;
  // Output time of each frame: source time shifted by its segment.
  std::vector<double> out_times;
  for (double t : times) out_times.push_back(t < 1.2 ? std::max(0.0, t) : 0.6 + (t - 1.2));
  std::size_t sent = 0;
  // At least one more frame per push, then every frame up to the limit.
  auto push_until = [&](double limit) {
    json::Json cues = json::Json::array();
    while (sent < times.size() && (cues.empty() || out_times[sent] <= limit)) {
      cues.push_back({{"t", times[sent]}, {"panels", {panel(0, 0, 608, 1080, 0, 0, W, H)}}, {"overlay", nullptr}});
      ++sent;
    }
    EXPECT_TRUE(queue.push(cue_body({{"cues", cues}, {"end", sent == times.size()}}, {})));
  };

  // The first push covers only the first half second of output.
  json::Json first = json::Json::array();
  while (sent < times.size() && out_times[sent] < 0.5) {
    first.push_back({{"t", times[sent]}, {"panels", {panel(0, 0, 608, 1080, 0, 0, W, H)}}, {"overlay", nullptr}});
    ++sent;
  }
  ASSERT_TRUE(queue.push(cue_body({{"cues", first}, {"end", false}}, {})));
  test::TempDir dir;
  const CancelFlag cancel;
  auto result = render_clip_to_file(request, (dir / "out.mp4").string(), cancel, [&](const ClipRenderProgress& p) {
    if (sent < times.size()) push_until(p.output_sec + 0.1);
  });
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->frames, static_cast<std::int64_t>(times.size()));
}

// This process's resident size and its peak since the last reset, in KiB.
struct Memory {
  long rss = 0, peak = 0;
};
Memory memory_now() {
  std::ifstream status("/proc/self/status");
  Memory m;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) m.peak = std::stol(line.substr(6));
  }
  return m;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A 1080x1920 render whose cues come as the page sends them: each push from
// the blocking pool (as the router runs it), at most 8 MiB of overlays a
// push (and the overlay that passes it), up to two seconds of output past
// the render's last progress. With `captions` every frame has a caption
// picture of its own (480 rows, both layers): an opaque box of its own
// colour, red and blue by turns.
struct MovingCaptions {
  static constexpr int W = 1080, H = 1920, kTop = 1200, kRows = 480;
  fs::path source;
  std::vector<double> times;
  Result<ClipRenderSummary> render(const fs::path& out, bool captions, Memory& peak_during) {
    CueQueue queue(W, H);
    ClipRenderRequest request = request_for(source, std::vector<Segment>{{0.0, 4.0}}, W, H);
    request.mute_audio = true;
    request.cues = &queue;
    std::mutex mutex;
    std::condition_variable heard;
    double reported = 0;
    bool over = false;
    std::thread page([&] {
      std::size_t sent = 0;
      double until = 2.0;
      while (sent < times.size()) {
        json::Json cues = json::Json::array();
        std::vector<std::uint8_t> payload;
        while (sent < times.size() && (cues.empty() || times[sent] <= until) && payload.size() < (8u << 20)) {
          json::Json overlay = nullptr;
          if (captions) {
            const std::size_t bytes = std::size_t(W) * kRows * 4;
            const std::size_t at = payload.size();
            payload.resize(at + 2 * bytes, 0);
            for (int r = 100; r < 300; ++r)
              for (int c = 200; c < 800; ++c) {
                std::uint8_t* px = payload.data() + at + (std::size_t(r) * W + c) * 4;
                px[sent % 2 ? 2 : 0] = 255, px[3] = 255;
              }
            overlay = {{"top", kTop},
                       {"rows", kRows},
                       {"offset", at},
                       {"length", bytes},
                       {"difference", {{"offset", at + bytes}, {"length", bytes}}}};
          }
          cues.push_back({{"t", times[sent]}, {"panels", {panel(0, 0, 608, 1080, 0, 0, W, H)}}, {"overlay", overlay}});
          ++sent;
        }
        const bool full = payload.size() >= (8u << 20);
        auto body = cue_body({{"cues", cues}, {"end", sent == times.size()}}, payload);
        const auto pushed = Runtime::global().blocking([&] { return queue.push(body); }).get();
        if (!pushed) {
          std::lock_guard lock(mutex);
          if (!over) ADD_FAILURE() << pushed.error().text;
          return;
        }
        if (full) continue;
        std::unique_lock lock(mutex);
        heard.wait(lock, [&] { return over || reported + 2 > until; });
        if (over) return;
        until = reported + 2;
      }
    });
    const CancelFlag cancel;
    auto result = render_clip_to_file(request, out.string(), cancel, [&](const ClipRenderProgress& p) {
      {
        std::lock_guard lock(mutex);
        reported = std::max(reported, p.output_sec);
      }
      heard.notify_all();
    });
    {
      std::lock_guard lock(mutex);
      over = true;
    }
    heard.notify_all();
    peak_during = memory_now();
    queue.close();
    page.join();
    return result;
  }
};

// Memory of a render with moving captions: what the page's pushes queue is
// bounded however far ahead the page's rules let it send, and what the
// render took is given back when it ends. Measured against the same render
// without captions in this process: the encoder's and decoder's share
// depends on the machine's cores, the captions' must not.
TEST(ClipRender, MovingCaptionsKeepTheRenderSmallAndTheirMemoryIsGivenBack) {
  rm::SourceRecipe recipe = footage();
  recipe.key = "footage_1080p30_4s", recipe.scenes = 4, recipe.audio = false;
  MovingCaptions m;
  m.source = rm::source(recipe);
  ASSERT_FALSE(m.source.empty());
  m.times = taken_times(m.source, std::vector<Segment>{{0.0, 4.0}});
  ASSERT_EQ(m.times.size(), 120u);
  test::TempDir dir;

  Memory plain;
  reset_peak();
  ASSERT_TRUE(m.render(dir / "plain.mp4", false, plain));
  const Memory before = memory_now();
  reset_peak();
  Memory during;
  auto result = m.render(dir / "captions.mp4", true, during);
  ASSERT_TRUE(result) << result.error().text;
  const Memory after = memory_now();
  // The page's rules alone let it queue two seconds of these: 60 pictures,
  // 240 MiB. The bound lets through 64 MiB and a push.
  EXPECT_LT(during.peak - plain.peak, 160 * 1024)
      << "peak " << during.peak / 1024 << " MiB, without captions " << plain.peak / 1024 << " MiB";
  EXPECT_LT(after.rss - before.rss, 48 * 1024)
      << "resident " << after.rss / 1024 << " MiB after, " << before.rss / 1024 << " MiB before";

  // Every frame has its own caption picture, drawn where it lies.
  const auto box = rm::region_means(dir / "captions.mp4", 220, m.kTop + 120, 560, 160);
  ASSERT_EQ(box.size(), m.times.size());
  for (std::size_t i = 0; i < box.size(); ++i) {
    // BT.709 limited range: red V 240, blue U 240.
    EXPECT_NEAR(box[i][i % 2 ? 1 : 2], 240, 6) << "frame " << i;
    EXPECT_LT(box[i][i % 2 ? 2 : 1], 140) << "frame " << i;
  }
}

// Two segments of a steady tone: the output's samples fade from silence at
// the start, to silence and back at the join, and to silence at the end.
TEST(ClipRender, AudioIsAacWithShortFadesAtEverySegmentEdge) {
  const fs::path source = rm::source(footage());
  ASSERT_FALSE(source.empty());
  test::TempDir dir;
  ClipRenderRequest request = request_for(source, std::vector<Segment>{{0.5, 1.5}, {2.0, 2.6}}, 360, 640);
  const Rendered r = render_to(dir, request);
  ASSERT_TRUE(r.summary) << r.summary.error().text;
  const rm::VideoStream stream = rm::read_stream(r.file);
  ASSERT_TRUE(stream.has_audio);
  EXPECT_EQ(stream.audio_codec, "aac");
  EXPECT_EQ(stream.audio_rate, 48000);
  int rate = 0;
  const std::vector<float> samples = rm::decoded_audio(r.file, rate);
  ASSERT_EQ(rate, 48000);
  ASSERT_NEAR(samples.size() / 48000.0, 1.6, 0.03);
  auto peak = [&](double from, double to) {
    float m = 0;
    for (auto i = std::size_t(from * rate); i < std::min(samples.size(), std::size_t(to * rate)); ++i)
      m = std::max(m, std::fabs(samples[i]));
    return m;
  };
  const float tone = peak(0.3, 0.4);
  int source_rate = 0;
  const std::vector<float> original = rm::decoded_audio(source, source_rate);
  ASSERT_GT(original.size(), std::size_t(48000));
  const float source_tone = *std::max_element(original.begin() + 38400, original.begin() + 43200,
                                              [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_NEAR(tone, std::fabs(source_tone), 0.1 * std::fabs(source_tone));
  EXPECT_LT(peak(0.0, 0.001), 0.3 * tone);
  EXPECT_LT(peak(0.9995, 1.0005), 0.3 * tone);
  EXPECT_NEAR(peak(1.2, 1.3), tone, 0.1 * tone);
  EXPECT_LT(peak(1.599, 1.6), 0.3 * tone);

  request.mute_audio = true;
  const Rendered muted = render_to(dir, request, "muted.mp4");
  ASSERT_TRUE(muted.summary) << muted.summary.error().text;
  EXPECT_FALSE(rm::read_stream(muted.file).has_audio);
}

TEST(ClipRender, ASourceWithoutAudioGivesAVideoWithoutAudio) {
  rm::SourceRecipe recipe;
  recipe.key = "silent_320x180", recipe.width = 320, recipe.height = 180, recipe.audio = false, recipe.scenes = 2;
  const fs::path source = rm::source(recipe);
  ASSERT_FALSE(source.empty());
  test::TempDir dir;
  const Rendered r = render_to(dir, request_for(source, std::nullopt, 180, 320));
  ASSERT_TRUE(r.summary) << r.summary.error().text;
  const rm::VideoStream stream = rm::read_stream(r.file);
  EXPECT_FALSE(stream.has_audio);
  EXPECT_EQ(stream.packets.size(), 60u);  // every frame, at its own time
}

// An interlaced MPEG-TS as broadcasts and camcorders write it: 540i25 with
// motion, a start time of several seconds and its audio held back by the
// muxer until megabytes into the file. Segment times count from the file's
// start, the audio is found, and every picture is deinterlaced.
fs::path interlaced_ts() {
  return rm::made_source("interlaced_540i25_late_audio", ".ts",
                         {"-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=960x540:rate=50,noise=alls=8:allf=t:all_seed=7",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=frequency=440:sample_rate=48000",
                          "-t",
                          "3",
                          "-filter_threads",
                          "1",
                          "-vf",
                          "interlace=scan=tff",
                          "-c:v",
                          "libx264",
                          "-preset",
                          "veryfast",
                          "-threads",
                          "4",
                          "-flags",
                          "+ildct+ilme",
                          "-x264opts",
                          "tff=1:nal-hrd=cbr",
                          "-b:v",
                          "36M",
                          "-maxrate",
                          "36M",
                          "-bufsize",
                          "12M",
                          "-c:a",
                          "aac",
                          "-muxdelay",
                          "3",
                          "-pes_payload_size",
                          "1000000",
                          "-f",
                          "mpegts"});
}

TEST(ClipRender, AnInterlacedTsIsTakenFromItsStartDeinterlacedAndWithItsAudio) {
  const fs::path source = interlaced_ts();
  ASSERT_FALSE(source.empty());
  const double start = rm::start_time(source);
  ASSERT_GT(start, 1.0);
  // What makes the file hard: FFmpeg's usual probe finds no audio parameters.
  const auto plain = test::run_command({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                        "stream=channels", "-of", "csv=p=0", source.string()});
  ASSERT_EQ(plain.output.substr(0, 1), "0") << plain.output;

  const std::vector<Segment> segments{{0.6, 2.6}};
  const CancelFlag cancel;
  auto probe = probe_render_source(source.string(), segments, cancel);
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_TRUE(probe->has_audio);
  EXPECT_NEAR(probe->duration_sec, 3.0, 0.1);
  ASSERT_EQ(probe->frame_times.size(), 50u);
  EXPECT_NEAR(probe->frame_times.front(), 0.6, 0.021);

  test::TempDir dir;
  const Rendered r = render_to(dir, request_for(source, segments, 640, 360));
  ASSERT_TRUE(r.summary) << r.summary.error().text;
  EXPECT_EQ(rm::decoded_frames(r.file), 50);
  std::vector<double> all = rm::frame_times(source);
  for (double& t : all) t -= start;
  const auto indices = rm::source_indices(all, probe->frame_times);
  const rm::Crop whole{0, 0, 960, 540};
  const auto deinterlaced = rm::psnr_y(r.file, source, indices, whole, 640, 360, "", "",
                                       "bwdif=mode=send_frame:parity=auto:deint=interlaced,");
  const auto woven = rm::psnr_y(r.file, source, indices, whole, 640, 360);
  ASSERT_EQ(deinterlaced.size(), 50u);
  ASSERT_EQ(woven.size(), 50u);
  for (std::size_t i = 0; i < deinterlaced.size(); ++i) EXPECT_GE(deinterlaced[i], 30.0) << "frame " << i;
  EXPECT_GT(mean(deinterlaced), mean(woven) + 1.0) << "woven " << mean(woven) << " dB";

  // The tone is there from the first frame to the last.
  const rm::VideoStream stream = rm::read_stream(r.file);
  ASSERT_TRUE(stream.has_audio);
  int rate = 0;
  const std::vector<float> samples = rm::decoded_audio(r.file, rate);
  ASSERT_NEAR(samples.size() / double(rate), 2.0, 0.03);
  for (double at : {0.1, 1.0, 1.85}) {
    float peak = 0;
    for (auto i = std::size_t(at * rate); i < std::size_t((at + 0.05) * rate); ++i)
      peak = std::max(peak, std::fabs(samples[i]));
    EXPECT_GT(peak, 0.08) << "at " << at << " s";  // the tone's amplitude is 1/8
  }
}

// The decoded frames' presentation times (seconds), as ffprobe lists them
// (quietly: a file cut inside a group makes the decoder complain).
std::vector<double> decoded_frame_times(const fs::path& file) {
  const auto r = test::run_command({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                    "frame=pts_time", "-of", "csv=p=0", file.string()});
  std::vector<double> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != "N/A") out.push_back(std::stod(line));
  }
  return out;
}

// Holds FFmpeg's core count (what a decoder left to choose its own thread
// count sizes itself by) for a scope.
struct ForcedCores {
  explicit ForcedCores(int n) { av_cpu_force_count(n); }
  ~ForcedCores() { av_cpu_force_count(0); }
  ForcedCores(const ForcedCores&) = delete;
  ForcedCores& operator=(const ForcedCores&) = delete;
};

// Without segments the probe lists every frame of the source from its first,
// whatever the core count: the check for a first picture before the listing
// feeds a frame-threaded decoder as many packets as it has threads, and the
// listing must still start back at the file's first packet.
TEST(ClipRender, AProbeWithoutSegmentsListsEveryFrameAtAnyCoreCount) {
  // Grain on a moving pattern with a tone, B-frames in an MP4 (its demuxer
  // cannot seek by bytes).
  const std::string picture = "testsrc2=s=320x240:r=30,noise=alls=12:allf=t:all_seed=7";
  const std::string tone = "sine=frequency=440:sample_rate=48000:duration=4";
  const fs::path source =
      rm::made_source("grain_b_frames_4s_30", ".mp4",
                      {"-f",   "lavfi", "-i",       picture, "-f",       "lavfi",   "-i",      tone,
                       "-t",   "4",     "-threads", "1",     "-c:v",     "libx264", "-preset", "veryfast",
                       "-crf", "26",    "-g",       "30",    "-pix_fmt", "yuv420p", "-c:a",    "aac"});
  ASSERT_FALSE(source.empty());
  const std::vector<double> packets = rm::frame_times(source);
  std::vector<double> frames = decoded_frame_times(source);
  std::sort(frames.begin(), frames.end());
  ASSERT_EQ(packets.size(), 120u);
  ASSERT_EQ(frames.size(), packets.size());
  for (int cores : {1, 2, 16}) {
    const ForcedCores forced(cores);
    const auto taken = taken_times(source, std::nullopt);
    EXPECT_EQ(taken.size(), packets.size()) << cores << " cores";
    if (taken.size() != packets.size()) continue;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_NEAR(taken[i], packets[i], 1e-5) << "frame " << i << ", " << cores << " cores";
      EXPECT_NEAR(taken[i], frames[i], 1e-5) << "frame " << i << ", " << cores << " cores";
    }
  }
}

// One output frame per output frame time: a segment that starts and ends
// between two source frames takes as many frames as its length holds, each at
// its own time (a first frame that begins before the segment shows at least
// half of its time), and the level written covers the macroblock rate of the
// frame rate.
TEST(ClipRender, OneFramePerFrameTimeAndALevelForTheFrameRate) {
  struct Case {
    rm::SourceRecipe recipe;
    Segment segment;
    int width, height;
    double quality;
    std::size_t frames;
    int level;
  };
  rm::SourceRecipe p60;
  p60.key = "p60_640x360", p60.width = 640, p60.height = 360, p60.rate = "60", p60.scenes = 1;
  const Case cases[] = {
      {footage(), {0.35, 2.35}, 360, 640, 1.0, 60, 30},  // starts 1/2 frame in, ends 1/2 frame in
      {footage(), {0.34, 2.34}, 360, 640, 1.0, 60, 30},  // 7 ms before a frame
      {p60, {0.105, 0.605}, 1080, 1920, 0.55, 30, 42},   // 8160 macroblocks x 60 > level 4.0's rate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}-{}", c.recipe.key, c.segment.start_sec, c.segment.end_sec));
    const fs::path source = rm::source(c.recipe);
    ASSERT_FALSE(source.empty());
    test::TempDir dir;
    ClipRenderRequest request = request_for(source, std::vector<Segment>{c.segment}, c.width, c.height);
    request.bitrate = rm::render_bitrate(c.width, c.height, c.quality);
    EXPECT_EQ(taken_times(source, request.segments).size(), c.frames);
    const Rendered r = render_to(dir, request);
    ASSERT_TRUE(r.summary) << r.summary.error().text;
    const rm::VideoStream stream = rm::read_stream(r.file);
    EXPECT_EQ(stream.packets.size(), c.frames);
    EXPECT_EQ(stream.level, c.level);
    const double fps = c.recipe.rate == "60" ? 60 : 30;
    for (std::size_t i = 1; i < stream.packets.size(); ++i) {
      const double gap = stream.packets[i].time - stream.packets[i - 1].time;
      EXPECT_GE(gap, 0.5 / fps - 1e-6) << "frame " << i;
      EXPECT_LT(gap, 1.5 / fps) << "frame " << i;
    }
  }
}

// The output times of the white frames and of the clicks' onsets.
std::pair<std::vector<double>, std::vector<double>> flashes_and_clicks(const fs::path& file, int w, int h) {
  const auto times = rm::frame_times(file);
  const auto means = rm::region_means(file, 0, 0, w, h);
  EXPECT_EQ(times.size(), means.size());
  std::vector<double> flashes;
  for (std::size_t i = 0; i < std::min(means.size(), times.size()); ++i)
    if (means[i][0] > 100) flashes.push_back(times[i]);
  int rate = 0;
  const std::vector<float> samples = rm::decoded_audio(file, rate);
  std::vector<double> clicks;
  std::ptrdiff_t last = -rate;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < 0.05) continue;
    if (std::ptrdiff_t(i) - last > rate / 10) clicks.push_back(double(i) / rate);
    last = std::ptrdiff_t(i);
  }
  return {flashes, clicks};
}

// A flash and a click placed together stay together through the lossless
// trim and the render of the trimmed clip, whose audio starts a few
// milliseconds after its video (the cut copies whole AAC frames).
TEST(ClipRender, AFlashAndAClickStayTogetherThroughTheTrim) {
  const fs::path source =
      rm::made_source("flash_click_30", ".mp4",
                      {"-f",
                       "lavfi",
                       "-i",
                       "color=c=black:size=320x240:rate=30,geq=lum='if(eq(mod(N\\,30)\\,15)\\,235\\,16)':cb=128:cr=128",
                       "-f",
                       "lavfi",
                       "-i",
                       "aevalsrc='if(between(mod(t\\,1)\\,0.5\\,0.5+1/30)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000",
                       "-t",
                       "5",
                       "-filter_threads",
                       "1",
                       "-c:v",
                       "libx264",
                       "-preset",
                       "ultrafast",
                       "-threads",
                       "1",
                       "-g",
                       "30",
                       "-c:a",
                       "aac"});
  ASSERT_FALSE(source.empty());
  test::TempDir dir;
  const fs::path trimmed = dir / "clip-trimmed.mp4";
  ASSERT_TRUE(video::ffmpeg::remux_segment(source.string(), 2.0, 5.0, trimmed.string()));
  ASSERT_GT(rm::read_stream(trimmed).duration, 2.5);
  // The first clip of the range starts where the trimmed clip does.
  const Rendered r = render_to(dir, request_for(trimmed, std::vector<Segment>{{0.0, 2.0}}, 240, 240));
  ASSERT_TRUE(r.summary) << r.summary.error().text;
  const auto [flashes, clicks] = flashes_and_clicks(r.file, 240, 240);
  ASSERT_EQ(flashes.size(), 2u);
  ASSERT_EQ(clicks.size(), flashes.size());
  for (std::size_t i = 0; i < flashes.size(); ++i) {
    EXPECT_NEAR(flashes[i], 0.5 + double(i), 0.001) << "flash " << i;
    EXPECT_NEAR(clicks[i], flashes[i], 0.002) << "click " << i;
  }
}

// Files cut from a stream without re-encoding, as phones, screen recorders
// and stream captures write them: the first packet is no key frame (a P or B
// frame of a group whose key frame was cut away), or an edit list starts in
// the middle of a group, or an open group's leading B frames point back at
// pictures the file does not hold. The probe lists, and the render draws,
// exactly the frames FFmpeg's own decode of the file shows, each against its
// FFmpeg crop and scale.
TEST(ClipRender, SourcesThatStartWithoutAKeyFrameRenderTheFramesTheirDecodeShows) {
  // Grain, motion and cuts at 1 s and 2 s; B frames; a key frame every second.
  rm::SourceRecipe recipe;
  recipe.key = "footage_640x360_bframes";
  const std::string base = rm::source(recipe).string();
  ASSERT_FALSE(base.empty());
  auto open_gop = [&](const std::string& name, const std::string& codec, const std::string& params) {
    return rm::made_source(name, ".mkv",
                           {"-i", base, "-an", "-threads", "1", "-c:v", codec, "-preset", "veryfast", "-crf", "26",
                            codec == "libx265" ? "-x265-params" : "-x264-params", params});
  };
  const fs::path open_h264 = open_gop("open_gop_h264", "libx264", "open-gop=1:keyint=30:min-keyint=30:bframes=3");
  const fs::path open_hevc =
      open_gop("open_gop_hevc", "libx265", "open-gop=1:keyint=30:min-keyint=30:bframes=3:log-level=error");
  ASSERT_FALSE(open_h264.empty());
  ASSERT_FALSE(open_hevc.empty());
  // Output-side cuts with the initial non-key packets kept; input-side cuts
  // write an edit list that starts inside a group.
  auto cut_mid_group = [](const fs::path& from, std::vector<std::string> extra) {
    std::vector<std::string> args{"-i", from.string(), "-ss", "0.5", "-c", "copy", "-copyinkf"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::string name, extension;
    std::vector<std::string> args;
    bool shows = true;  // whether FFmpeg's decode shows any picture of it
  };
  const Case cases[] = {
      {"cut_no_key_mp4", ".mp4", cut_mid_group(base, {})},
      {"cut_no_key_zero_mp4", ".mp4", cut_mid_group(base, {"-avoid_negative_ts", "make_zero"})},
      {"cut_no_key_mkv", ".mkv", cut_mid_group(base, {})},
      {"cut_no_key_ts", ".ts", cut_mid_group(base, {"-f", "mpegts"})},
      {"cut_edit_list_mp4", ".mp4", {"-ss", "0.5", "-i", base, "-c", "copy"}},
      {"cut_open_gop_h264_mp4", ".mp4", {"-ss", "1.0", "-i", open_h264.string(), "-c", "copy"}},
      // No key frame at all: its open groups start without a recovery point.
      {"cut_open_gop_h264_ts", ".ts", cut_mid_group(open_h264, {"-f", "mpegts"}), false},
      {"cut_open_gop_hevc_mp4", ".mp4", {"-ss", "1.0", "-i", open_hevc.string(), "-c", "copy", "-tag:v", "hvc1"}},
  };
  // The first segment starts before the first picture that decodes.
  const std::vector<Segment> segments{{0.0, 1.1}, {1.25, 1.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = rm::made_source(c.name, c.extension, c.args);
    ASSERT_FALSE(source.empty());
    const double origin = c.extension == ".mp4" ? 0.0 : rm::start_time(source);
    std::vector<double> shown = decoded_frame_times(source);
    for (double& t : shown) t -= origin;
    test::TempDir dir;
    if (!c.shows) {
      // Nothing to draw: our sentence, before any work.
      ASSERT_TRUE(shown.empty());
      const CancelFlag cancel;
      const std::string starts = "This video cannot be rendered: ";
      EXPECT_EQ(test::error_of(probe_render_source(source.string(), segments, cancel)).rfind(starts, 0), 0u);
      const Rendered r = render_to(dir, request_for(source, segments, 360, 640));
      EXPECT_EQ(test::error_of(r.summary).rfind(starts, 0), 0u) << test::error_of(r.summary);
      EXPECT_FALSE(fs::exists(r.file));
      continue;
    }
    ASSERT_GT(shown.size(), 30u);
    // The frames of each segment: those whose middle lies inside it.
    std::vector<double> wanted;
    std::vector<int> indices;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const double middle = shown[i] + (i + 1 < shown.size() ? shown[i + 1] - shown[i] : 1 / 30.0) / 2;
      for (const Segment& s : segments) {
        if (middle >= s.start_sec && middle < s.end_sec) {
          wanted.push_back(shown[i]);
          indices.push_back(static_cast<int>(i));
        }
      }
    }
    ASSERT_GT(wanted.size(), 20u);
    // Without segments: every frame the decode shows.
    const auto every = taken_times(source, std::nullopt);
    EXPECT_TRUE(every.size() == shown.size() && std::equal(every.begin(), every.end(), shown.begin(),
                                                           [](double a, double b) { return std::fabs(a - b) <= 1e-4; }))
        << "listed " << every.size() << " frames from " << (every.empty() ? -1 : every.front()) << " s, shown "
        << shown.size() << " from " << shown.front() << " s";
    const auto taken = taken_times(source, segments);
    const auto differs = [](double a, double b) { return std::fabs(a - b) > 1e-4; };
    EXPECT_TRUE(taken.size() == wanted.size() &&
                std::mismatch(taken.begin(), taken.end(), wanted.begin(), std::not_fn(differs)).first == taken.end())
        << "taken " << taken.size() << " frames from " << (taken.empty() ? -1 : taken.front()) << " s, shown "
        << wanted.size() << " from " << wanted.front() << " s";

    // The whole file renders as many frames as the decode shows.
    const Rendered all = render_to(dir, request_for(source, std::nullopt, 180, 320), "all.mp4");
    EXPECT_TRUE(all.summary) << test::error_of(all.summary);
    EXPECT_EQ(rm::decoded_frames(all.file), static_cast<int>(shown.size()));

    const Rendered r = render_to(dir, request_for(source, segments, 360, 640));
    EXPECT_TRUE(r.summary) << r.summary.error().text;
    if (!r.summary) continue;
    EXPECT_EQ(r.summary->frames, static_cast<std::int64_t>(wanted.size()));
    EXPECT_EQ(rm::decoded_frames(r.file), static_cast<int>(wanted.size()));
    const auto psnr = rm::psnr_y(r.file, source, indices, rm::centred_crop(640, 360, 1.0, 360, 640), 360, 640);
    EXPECT_EQ(psnr.size(), wanted.size());
    const auto low = std::find_if(psnr.begin(), psnr.end(), [](double db) { return db < 30.0; });
    EXPECT_EQ(low, psnr.end()) << std::count_if(psnr.begin(), psnr.end(), [](double db) { return db < 30.0; })
                               << " frames under 30 dB, the first: frame " << (low - psnr.begin()) << " at "
                               << (low == psnr.end() ? 0 : *low) << " dB";
  }
}

// Sources whose picture starts half a second after their sound, or their
// sound after their picture (a capture that joined a stream late, a muxer's
// offset): a flash and a click placed together in the source stay together
// in the render, and its picture and sound last the clip's length.
TEST(ClipRender, AFlashAndAClickStayTogetherWhenPictureAndSoundStartApart) {
  // A white frame at each half second of the picture's own clock, a click at
  // each whole second of the sound's: the one that starts half a second late
  // brings them together.
  const std::vector<std::string> picture{
      "-f", "lavfi", "-i",
      "color=c=black:size=320x240:rate=30,geq=lum='if(eq(mod(N\\,30)\\,15)\\,235\\,16)':cb=128:cr=128"};
  const std::vector<std::string> sound{"-f", "lavfi", "-i",
                                       "aevalsrc='if(lt(mod(t\\,1)\\,1/30)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000"};
  const std::vector<std::string> late{"-itsoffset", "0.5"};
  struct Case {
    std::string name, extension;
    bool picture_late;
  };
  const Case cases[] = {
      {"picture_late_mp4", ".mp4", true},
      {"sound_late_mp4", ".mp4", false},
      {"picture_late_mkv", ".mkv", true},
      {"sound_late_ts", ".ts", false},
  };
  const Segment segment{0.8, 3.8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const auto* input : {&picture, &sound}) {
      if ((input == &picture) == c.picture_late) args.insert(args.end(), late.begin(), late.end());
      args.insert(args.end(), input->begin(), input->end());
    }
    for (const char* a : {"-t", "5", "-filter_threads", "1", "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1",
                          "-g", "30", "-c:a", "aac"})
      args.emplace_back(a);
    const fs::path source = rm::made_source("apart_" + c.name, c.extension, args);
    ASSERT_FALSE(source.empty());
    test::TempDir dir;
    const Rendered r = render_to(dir, request_for(source, std::vector<Segment>{segment}, 240, 240));
    ASSERT_TRUE(r.summary) << r.summary.error().text;
    EXPECT_NEAR(r.summary->duration_sec, 3.0, 1e-6);
    const rm::VideoStream stream = rm::read_stream(r.file);
    ASSERT_EQ(stream.packets.size(), 90u);  // three seconds at 30 frames a second
    EXPECT_NEAR(stream.packets.front().time, 0.0, 1e-3);
    EXPECT_NEAR(stream.packets.back().time, 3.0 - 1 / 30.0, 0.5 / 30);
    int rate = 0;
    EXPECT_NEAR(double(rm::decoded_audio(r.file, rate).size()) / rate, 3.0, 0.025);
    // The flashes where the source shows them (the muxer may have moved both
    // streams by the sound's priming), the clicks with them.
    std::vector<double> wanted;
    const double origin = c.extension == ".mp4" ? 0.0 : rm::start_time(source);
    const auto times = rm::frame_times(source);
    const auto means = rm::region_means(source, 0, 0, 320, 240);
    ASSERT_EQ(times.size(), means.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      const double at = times[i] - origin - segment.start_sec;
      if (means[i][0] > 100 && at >= 0 && at < segment.end_sec - segment.start_sec) wanted.push_back(at);
    }
    ASSERT_EQ(wanted.size(), 3u);
    const auto [flashes, clicks] = flashes_and_clicks(r.file, 240, 240);
    ASSERT_EQ(flashes.size(), wanted.size());
    ASSERT_EQ(clicks.size(), wanted.size());
    for (std::size_t i = 0; i < flashes.size(); ++i) {
      EXPECT_NEAR(flashes[i], wanted[i], 0.5 / 30) << "flash " << i;
      EXPECT_NEAR(clicks[i], flashes[i], 0.003) << "click " << i;
    }
  }
}

// A loud 5.1 source: the stereo downmix sums channels and must not pass full
// scale, yet stays loud.
TEST(ClipRender, AFiveOneDownmixKeepsHeadroom) {
  const fs::path source = rm::made_source("loud_5_1", ".mp4",
                                          {"-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc2=size=320x180:rate=30",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "sine=frequency=300:sample_rate=48000",
                                           "-t",
                                           "2",
                                           "-filter_threads",
                                           "1",
                                           "-af",
                                           "volume=6.4,pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           "veryfast",
                                           "-threads",
                                           "1",
                                           "-c:a",
                                           "aac",
                                           "-b:a",
                                           "384k"});
  ASSERT_FALSE(source.empty());
  test::TempDir dir;
  const Rendered r = render_to(dir, request_for(source, std::vector<Segment>{{0.2, 1.8}}, 180, 320));
  ASSERT_TRUE(r.summary) << r.summary.error().text;
  int rate = 0;
  const std::vector<float> samples = rm::decoded_audio(r.file, rate);
  ASSERT_GT(samples.size(), std::size_t(rate));
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(peak, 0.4f);
}

// A source shorter than the clip asks, cut before the render or while it
// reads it: an error in our words, never a shorter export.
TEST(ClipRender, ASourceShorterThanTheClipIsAnError) {
  test::TempDir dir;
  const fs::path whole = dir / "whole.mp4";
  ASSERT_TRUE(
      rm::ffmpeg({"-i", rm::source(footage()).string(), "-c", "copy", "-movflags", "faststart", whole.string()}));
  const auto size = fs::file_size(whole);
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "cut while rendering" : "cut before");
    const fs::path cut = dir / "cut.mp4";
    fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
    if (!during) fs::resize_file(cut, size / 3);
    const ClipRenderRequest request = request_for(cut, std::vector<Segment>{{0.2, 2.8}}, 180, 320);
    const CancelFlag cancel;
    bool truncated = false;
    const auto result =
        render_clip_to_file(request, (dir / "out.mp4").string(), cancel, [&](const ClipRenderProgress&) {
          if (during && !truncated) fs::resize_file(cut, size / 3);
          truncated = true;
        });
    ASSERT_FALSE(result) << result->frames << " frames";
    EXPECT_EQ(test::error_of(result).rfind("This video cannot be rendered: ", 0), 0u) << test::error_of(result);
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
  }
}

class ClipRenderEnds : public ::testing::Test {
 protected:
  fs::path partial() const { return home_.documents() / "Halvex/projects/p1/data/exports/clip.mp4.partial"; }
  ClipRenderRequest request() const {
    rm::SourceRecipe recipe;
    recipe.key = "silent_320x180", recipe.width = 320, recipe.height = 180, recipe.audio = false, recipe.scenes = 2;
    return request_for(rm::source(recipe), std::nullopt, 180, 320);
  }
  test::FakeHome home_;
};

TEST_F(ClipRenderEnds, ACancelEndsTheRenderAndRemovesItsPartialFile) {
  // The render waits for a frame plan that never comes, and reports its
  // progress before it waits: the cancel comes while it is under way, however
  // fast the machine renders.
  CueQueue queue(180, 320);
  ClipRenderRequest r = request();
  r.cues = &queue;
  const CancelFlag cancel;
  bool existed = false;
  auto result = render_clip_to_export(r, "p1", "clip.mp4.partial", cancel, [&](const ClipRenderProgress&) {
    existed = fs::exists(partial());
    cancel.cancel();
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorKind::cancelled)) << result.error().text;
  EXPECT_EQ(result.error().text, "The render was cancelled.");
  EXPECT_TRUE(existed);
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(ClipRenderEnds, APageThatSendsNoPlanEndsTheRenderWithItsError) {
  CueQueue queue(180, 320);
  ClipRenderRequest r = request();
  r.cues = &queue;
  r.cue_timeout = 300ms;
  const CancelFlag cancel;
  const auto started = std::chrono::steady_clock::now();
  auto result = render_clip_to_export(r, "p1", "clip.mp4.partial", cancel, nullptr);
  EXPECT_EQ(test::error_of(result), "The render stopped: the page sent no frame plan for 0.3 seconds.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(fs::exists(partial()));
  // The usual limit says so in the page's words.
  EXPECT_STREQ(kCueTimeoutText, "The render stopped: the page sent no frame plan for 30 seconds.");
}

TEST_F(ClipRenderEnds, AFileThatIsNoVideoGetsOurSentenceBeforeAnyWork) {
  test::TempDir dir;
  ASSERT_TRUE(rm::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", (dir / "tone.m4a").string()}));
  test::write_file(dir / "notes.mp4", "not a video at all");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  struct Case {
    std::string file, starts;
  };
  for (const Case& c : {Case{"tone.m4a", "This video cannot be rendered: it has no video track."},
                        Case{"notes.mp4", "This video cannot be rendered: it could not be read as a video ("},
                        Case{"pipe.mp4", "This video cannot be rendered: it could not be opened (Not a regular file"},
                        Case{"missing.mp4", "This video cannot be rendered: it could not be opened ("}}) {
    ClipRenderRequest r = request();
    r.source_path = (dir / c.file).string();
    const CancelFlag cancel;
    auto result = render_clip_to_export(r, "p1", "clip.mp4.partial", cancel, nullptr);
    EXPECT_EQ(test::error_of(result).substr(0, c.starts.size()), c.starts) << c.file;
    EXPECT_FALSE(fs::exists(partial())) << c.file;
    auto probe = probe_render_source(r.source_path, std::nullopt, cancel);
    EXPECT_EQ(test::error_of(probe).substr(0, c.starts.size()), c.starts) << c.file;
  }
}

}  // namespace
}  // namespace hx::render
