// The native clip render against the ffmpeg tool doing the same work: a
// 60 s 1080x1920 output cropped and scaled from 1080p footage with grain,
// motion and a hard cut every two seconds, H.264 at the render's bitrate
// with the same x264 settings (read back from both streams and compared
// field by field) and AAC at 192 kbit/s.
//
// Both sides are whole exec'd processes: ours is this program run again
// with `--render` (the engine alone, nothing else of the program), the
// anchor is `ffmpeg`. One warm-up pair, then HALVEX_BENCH_PAIRS pairs
// (default 5), the side going first alternating; CPU is the user + system
// time of the whole process (wait4), wall the time to its end; ours / ffmpeg
// as min / median / max. Every timed output is checked: its frame count and
// a PSNR sample against FFmpeg's crop of the same source frames.
//
//   clip_render_bench            (under `taskset -c …` to pin both sides)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process_pairs.h"
#include "render/clip_render.h"
#include "render_clip/render_case.h"
#include "render_clip/render_media.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace rm = hx::test::render_media;

namespace {

constexpr int kOutW = 1080, kOutH = 1920, kFrames = 1800;

int render_mode(int argc, char** argv) {
  if (argc != 7) return 2;
  hx::render::ClipRenderRequest request;
  request.source_path = argv[2];
  request.width = std::atoi(argv[4]);
  request.height = std::atoi(argv[5]);
  request.bitrate = std::atoll(argv[6]);
  const hx::CancelFlag cancel;
  auto result = hx::render::render_clip_to_file(request, argv[3], cancel, nullptr);
  if (!result) {
    std::fprintf(stderr, "render failed: %s\n", result.error().text.c_str());
    return 1;
  }
  return 0;
}

// Frame count and mean luma PSNR of every 60th frame against FFmpeg's crop
// of the same source frame; stops the bench when either is off.
double check(const fs::path& out, const fs::path& source, const rm::Crop& crop, const char* side) {
  const rm::VideoStream stream = rm::read_stream(out);
  if (static_cast<int>(stream.packets.size()) != kFrames || stream.width != kOutW || stream.height != kOutH) {
    std::fprintf(stderr, "%s: %zu frames of %dx%d, expected %d of %dx%d\n", side, stream.packets.size(), stream.width,
                 stream.height, kFrames, kOutW, kOutH);
    std::exit(1);
  }
  std::vector<int> sample;
  for (int i = 0; i < kFrames; i += 60) sample.push_back(i);
  const auto psnr = rm::psnr_y(out, source, sample, crop, kOutW, kOutH, "", "select='not(mod(n\\,60))',");
  if (psnr.size() != sample.size()) {
    std::fprintf(stderr, "%s: %zu PSNR values for %zu sampled frames\n", side, psnr.size(), sample.size());
    std::exit(1);
  }
  const double low = *std::min_element(psnr.begin(), psnr.end());
  if (low < 30) {
    std::fprintf(stderr, "%s: a sampled frame is at %.2f dB\n", side, low);
    std::exit(1);
  }
  return std::accumulate(psnr.begin(), psnr.end(), 0.0) / psnr.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--render") == 0) return render_mode(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each pair's line as it ends
  const int pairs = std::getenv("HALVEX_BENCH_PAIRS") ? std::atoi(std::getenv("HALVEX_BENCH_PAIRS")) : 5;

  rm::SourceRecipe recipe;
  recipe.key = "bench_footage_1080p30_60s";
  recipe.width = 1920, recipe.height = 1080, recipe.rate = "30", recipe.scenes = 30, recipe.scene_sec = 2.0;
  const fs::path source = rm::source(recipe);
  if (source.empty()) return 1;
  const long long bitrate = rm::render_bitrate(kOutW, kOutH, 1.0);
  const int level = hx::render::h264_level(kOutW, kOutH, bitrate).value();
  const rm::Crop crop = rm::centred_crop(1920, 1080, 1.0, kOutW, kOutH);

  hx::test::TempDir dir;
  const fs::path ours_out = dir / "ours.mp4", anchor_out = dir / "anchor.mp4";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> ours = {self,
                                         "--render",
                                         source.string(),
                                         ours_out.string(),
                                         std::to_string(kOutW),
                                         std::to_string(kOutH),
                                         std::to_string(bitrate)};
  std::vector<std::string> anchor = {"ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-nostdin",
                                     "-y",
                                     "-i",
                                     source.string(),
                                     "-vf",
                                     fmt::format("crop={}:{}:{}:{},scale={}:{}:flags=bicubic,setsar=1", crop.width,
                                                 crop.height, crop.x, crop.y, kOutW, kOutH)};
  // The anchor runs the render's threads for the clip on the same cores.
  for (const std::string& a : rm::anchor_encoder_args(
           bitrate, level, 60, hx::render::encoder_threads(hx::render::process_cores(), 60, 30, kOutH)))
    anchor.push_back(a);
  for (const char* a : {"-c:a", "aac", "-b:a", "192k"}) anchor.push_back(a);
  anchor.push_back(anchor_out.string());

  std::printf("clip render: 60 s of 1080p30 footage (grain, a cut every 2 s) to %dx%d at %lld bit/s\n", kOutW, kOutH,
              bitrate);
  std::vector<double> ours_psnr, anchor_psnr;
  const hx::bench::PairSeries s = hx::bench::alternate_pairs(
      pairs,
      [&] {
        const hx::bench::ProcessRun r = hx::bench::run_process(ours, false, false);
        ours_psnr.push_back(check(ours_out, source, crop, "ours"));
        return hx::bench::cost_of(r);
      },
      [&] {
        const hx::bench::ProcessRun r = hx::bench::run_process(anchor, false, false);
        anchor_psnr.push_back(check(anchor_out, source, crop, "ffmpeg"));
        return hx::bench::cost_of(r);
      });
  // The settings both encoders wrote, field by field.
  const auto ours_fields = rm::x264_fields(rm::read_stream(ours_out).x264_settings);
  const auto anchor_fields = rm::x264_fields(rm::read_stream(anchor_out).x264_settings);
  if (ours_fields.empty() || ours_fields != anchor_fields) {
    std::fprintf(stderr, "x264 settings differ:\n  ours   %s\n  ffmpeg %s\n",
                 rm::read_stream(ours_out).x264_settings.c_str(), rm::read_stream(anchor_out).x264_settings.c_str());
    return 1;
  }
  std::printf("  x264 settings match (%zu fields): bitrate=%s vbv_maxrate=%s vbv_bufsize=%s keyint=%s bframes=%s\n",
              ours_fields.size(), ours_fields.at("bitrate").c_str(), ours_fields.at("vbv_maxrate").c_str(),
              ours_fields.at("vbv_bufsize").c_str(), ours_fields.at("keyint").c_str(),
              ours_fields.at("bframes").c_str());
  hx::bench::report_pairs("clip render, 1800 frames (goal CPU <= 2.00, wall <= 2.00)",
                          "ffmpeg with the same crop, scale and x264 and AAC settings", s);
  std::vector<double> ours_ms, anchor_ms;
  for (double c : s.ours_cpu) ours_ms.push_back(c * 1000 / kFrames);
  for (double c : s.anchor_cpu) anchor_ms.push_back(c * 1000 / kFrames);
  hx::bench::print_spread("CPU ms per frame, ours", ours_ms);
  hx::bench::print_spread("CPU ms per frame, ffmpeg", anchor_ms);
  hx::bench::print_spread("PSNR-Y sample, ours", ours_psnr, " dB");
  hx::bench::print_spread("PSNR-Y sample, ffmpeg", anchor_psnr, " dB");
  return 0;
}
