// The native clip render against the ffmpeg tool doing the same work:
// clips of 5, 20 and 60 s cut from 60 s of 1080p30 footage with grain,
// motion and a hard cut every two seconds, cropped and scaled to 1080x1920,
// H.264 at the render's bitrate with the same x264 settings (the render's
// thread plan for the clip, read back from both streams and compared field
// by field) and AAC at 192 kbit/s.
//
// Both sides are whole exec'd processes: ours is this program run again
// with `--render` (the engine alone, nothing else of the program), the
// anchor is `ffmpeg`. Each clip length is run twice: on the quiet processor
// set, then with half of the set's processors kept busy (one spinning
// process pinned to each). One warm-up pair, then HALVEX_BENCH_PAIRS pairs
// (default 3), the side going first alternating; CPU is the user + system
// time of the whole process (wait4), wall the time to its end; ours /
// ffmpeg as min / median / max. Every timed output is checked: its frame
// count and a PSNR sample against FFmpeg's crop of the same source frames;
// the bitrate is the video stream's bits over its length against the figure.
//
// HALVEX_BENCH_BASELINE names another build of this bench (an earlier
// render): its `--render` runs as a third side, interleaved with the two,
// and is reported against the same anchor.
//
//   clip_render_bench [SECONDS…] (under `taskset -c …` to pin every side;
//                                 the clip lengths, 5 20 60 unless given)
//   clip_render_bench --ratios   (bitrate of 3 to 60 s clips on 2, 8, 16 cores)

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr int kOutW = 1080, kOutH = 1920, kRate = 30;

// --render SOURCE OUT WIDTH HEIGHT BITRATE SECONDS: the clip [0, SECONDS).
int render_mode(int argc, char** argv) {
  if (argc != 8) return 2;
  hx::render::ClipRenderRequest request;
  request.source_path = argv[2];
  request.width = std::atoi(argv[4]);
  request.height = std::atoi(argv[5]);
  request.bitrate = std::atoll(argv[6]);
  request.segments = std::vector<hx::render::Segment>{{0, std::atof(argv[7])}};
  const hx::CancelFlag cancel;
  auto result = hx::render::render_clip_to_file(request, argv[3], cancel, nullptr);
  if (!result) {
    std::fprintf(stderr, "render failed: %s\n", result.error().text.c_str());
    return 1;
  }
  return 0;
}

struct Checked {
  double psnr = 0;  // mean over the sampled frames
  double bitrate_ratio = 0;
};

// Frame count and mean luma PSNR of every 30th frame against FFmpeg's crop
// of the same source frame, and the video bits against the figure; stops
// the bench when the frames are off.
Checked check(const fs::path& out, const fs::path& source, const rm::Crop& crop, int frames, long long bitrate,
              const std::string& side) {
  const rm::VideoStream stream = rm::read_stream(out);
  if (static_cast<int>(stream.packets.size()) != frames || stream.width != kOutW || stream.height != kOutH) {
    std::fprintf(stderr, "%s: %zu frames of %dx%d, expected %d of %dx%d\n", side.c_str(), stream.packets.size(),
                 stream.width, stream.height, frames, kOutW, kOutH);
    std::exit(1);
  }
  std::vector<int> sample;
  for (int i = 0; i < frames; i += 30) sample.push_back(i);
  const auto psnr = rm::psnr_y(out, source, sample, crop, kOutW, kOutH, "", "select='not(mod(n\\,30))',");
  if (psnr.size() != sample.size()) {
    std::fprintf(stderr, "%s: %zu PSNR values for %zu sampled frames\n", side.c_str(), psnr.size(), sample.size());
    std::exit(1);
  }
  const double low = *std::min_element(psnr.begin(), psnr.end());
  if (low < 30) {
    std::fprintf(stderr, "%s: a sampled frame is at %.2f dB\n", side.c_str(), low);
    std::exit(1);
  }
  long long bytes = 0;
  for (const auto& p : stream.packets) bytes += p.size;
  return {std::accumulate(psnr.begin(), psnr.end(), 0.0) / psnr.size(),
          bytes * 8.0 / stream.duration / static_cast<double>(bitrate)};
}

// The processors of this program's set.
std::vector<int> processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

// One spinning process pinned to each of every other processor of the set:
// half of the set kept busy while they run.
struct Spinners {
  std::vector<pid_t> pids;
  explicit Spinners(const std::vector<int>& cpus) {
    for (std::size_t i = 1; i < cpus.size(); i += 2) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[i], &one);
        (void)::sched_setaffinity(0, sizeof one, &one);
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Spinners() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
};

struct Side {
  std::string name;
  std::vector<std::string> argv;
  fs::path out;
  std::vector<double> cpu, wall, psnr, bitrate_ratio;
};

void print_side(const Side& side, const Side& anchor) {
  std::vector<double> cpu, wall;
  for (std::size_t i = 0; i < side.cpu.size(); ++i) {
    cpu.push_back(side.cpu[i] / anchor.cpu[i]);
    wall.push_back(side.wall[i] / anchor.wall[i]);
  }
  std::printf("    %s\n", side.name.c_str());
  if (&side != &anchor) {
    hx::bench::print_spread("CPU / ffmpeg's", cpu);
    hx::bench::print_spread("wall / ffmpeg's", wall);
  }
  hx::bench::print_spread("CPU", side.cpu, " s");
  hx::bench::print_spread("wall", side.wall, " s");
  hx::bench::print_spread("PSNR-Y sample", side.psnr, " dB");
  hx::bench::print_spread("video bits / figure", side.bitrate_ratio);
}

// --ratios: the video bits of 3, 5, 10 and 60 s clips against the figure,
// the render planned for 2, 8 and 16 cores (one render at a time, in this
// process).
int ratios_mode(const fs::path& source, long long bitrate, const fs::path& dir) {
  std::printf("video bits / figure, 1080x1920 at %lld bit/s, clips from the start of the footage\n", bitrate);
  std::printf("    %8s %22s %22s %22s\n", "", "2 cores", "8 cores", "16 cores");
  for (const int seconds : {3, 5, 10, 60}) {
    std::printf("    %6d s", seconds);
    for (const int cores : {2, 8, 16}) {
      hx::render::ClipRenderRequest request;
      request.source_path = source.string();
      request.width = kOutW, request.height = kOutH, request.bitrate = bitrate;
      request.segments = std::vector<hx::render::Segment>{{0, static_cast<double>(seconds)}};
      request.mute_audio = true;
      request.cores = cores;
      const fs::path out = dir / "ratio.mp4";
      const hx::CancelFlag cancel;
      auto result = hx::render::render_clip_to_file(request, out.string(), cancel, nullptr);
      if (!result) {
        std::fprintf(stderr, "render failed: %s\n", result.error().text.c_str());
        return 1;
      }
      const rm::VideoStream stream = rm::read_stream(out);
      long long bytes = 0;
      for (const auto& p : stream.packets) bytes += p.size;
      const auto t = hx::render::encoder_threads(cores, seconds, kRate, kOutH);
      std::printf(" %9.3f (%2d %s)", bytes * 8.0 / stream.duration / static_cast<double>(bitrate), t.count,
                  t.sliced ? "slice" : "frame");
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--render") == 0) return render_mode(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it ends
  const int pairs = std::getenv("HALVEX_BENCH_PAIRS") ? std::atoi(std::getenv("HALVEX_BENCH_PAIRS")) : 3;
  const char* baseline = std::getenv("HALVEX_BENCH_BASELINE");

  rm::SourceRecipe recipe;
  recipe.key = "bench_footage_1080p30_60s";
  recipe.width = 1920, recipe.height = 1080, recipe.rate = "30", recipe.scenes = 30, recipe.scene_sec = 2.0;
  const fs::path source = rm::source(recipe);
  if (source.empty()) return 1;
  const long long bitrate = rm::render_bitrate(kOutW, kOutH, 1.0);
  const int level = hx::render::h264_level(kOutW, kOutH, bitrate, kRate).value();
  const rm::Crop crop = rm::centred_crop(1920, 1080, 1.0, kOutW, kOutH);
  const std::vector<int> cpus = processors();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  hx::test::TempDir dir;
  if (argc > 1 && std::strcmp(argv[1], "--ratios") == 0) return ratios_mode(source, bitrate, dir.path());

  std::printf("clip render: 1080p30 footage (grain, a cut every 2 s) to %dx%d at %lld bit/s, processors %s\n", kOutW,
              kOutH, bitrate, hx::bench::processor_set().c_str());
  std::vector<int> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::clamp(std::atoi(argv[i]), 1, 60));
  if (lengths.empty()) lengths = {5, 20, 60};
  for (const int seconds : lengths) {
    const int frames = seconds * kRate;
    const hx::render::EncoderThreads threads =
        hx::render::encoder_threads(hx::render::process_cores(), seconds, kRate, kOutH);
    auto render_side = [&](std::string name, const std::string& program, const char* stem) {
      Side side;
      side.name = std::move(name);
      side.out = dir / fmt::format("{}-{}.mp4", stem, seconds);
      side.argv = {program,
                   "--render",
                   source.string(),
                   side.out.string(),
                   std::to_string(kOutW),
                   std::to_string(kOutH),
                   std::to_string(bitrate),
                   std::to_string(seconds)};
      return side;
    };
    std::vector<Side> sides;
    sides.push_back(render_side("ours", self, "ours"));
    Side anchor;
    anchor.name = fmt::format("ffmpeg, the same crop, scale, x264 ({} {} threads) and AAC settings", threads.count,
                              threads.sliced ? "slice" : "frame");
    anchor.out = dir / fmt::format("ffmpeg-{}.mp4", seconds);
    anchor.argv = {"ffmpeg",
                   "-hide_banner",
                   "-loglevel",
                   "error",
                   "-nostdin",
                   "-y",
                   "-i",
                   source.string(),
                   "-t",
                   std::to_string(seconds),
                   "-vf",
                   fmt::format("crop={}:{}:{}:{},scale={}:{}:flags=bicubic,setsar=1", crop.width, crop.height, crop.x,
                               crop.y, kOutW, kOutH)};
    for (const std::string& a : rm::anchor_encoder_args(bitrate, level, 60, threads, seconds, kRate))
      anchor.argv.push_back(a);
    for (const char* a : {"-c:a", "aac", "-b:a", "192k"}) anchor.argv.push_back(a);
    anchor.argv.push_back(anchor.out.string());
    sides.push_back(std::move(anchor));
    if (baseline) sides.push_back(render_side(fmt::format("baseline render ({})", baseline), baseline, "base"));

    for (const bool busy : {false, true}) {
      for (Side& side : sides) side.cpu.clear(), side.wall.clear(), side.psnr.clear(), side.bitrate_ratio.clear();
      const std::string load_before = hx::bench::load_average();
      {
        const Spinners spinners(busy ? cpus : std::vector<int>{});
        // One warm-up round, then each round in another order.
        for (int round = -1; round < pairs; ++round) {
          for (std::size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[(k + static_cast<std::size_t>(std::max(round, 0))) % sides.size()];
            const hx::bench::ProcessRun r = hx::bench::run_process(side.argv, false, false);
            if (round < 0) continue;
            const Checked c = check(side.out, source, crop, frames, bitrate, side.name);
            side.cpu.push_back(r.cpu_s);
            side.wall.push_back(r.wall_s);
            side.psnr.push_back(c.psnr);
            side.bitrate_ratio.push_back(c.bitrate_ratio);
          }
        }
      }
      const std::string load_after = hx::bench::load_average();
      std::printf(
          "  %d s clip, %d frames, %s: %d rounds after a warm-up, order rotating, load %s -> %s\n", seconds, frames,
          busy ? fmt::format("{} of {} processors kept busy", cpus.size() / 2, cpus.size()).c_str() : "quiet set",
          pairs, load_before.c_str(), load_after.c_str());
      std::printf("    %-34s %9s / %9s / %9s\n", "", "min", "median", "max");
      for (const Side& side : sides) print_side(side, sides[1]);
    }
    // The settings both encoders wrote, field by field.
    const auto ours_fields = rm::x264_fields(rm::read_stream(sides[0].out).x264_settings);
    const auto anchor_fields = rm::x264_fields(rm::read_stream(sides[1].out).x264_settings);
    if (ours_fields.empty() || ours_fields != anchor_fields) {
      std::fprintf(stderr, "x264 settings differ:\n  ours   %s\n  ffmpeg %s\n",
                   rm::read_stream(sides[0].out).x264_settings.c_str(),
                   rm::read_stream(sides[1].out).x264_settings.c_str());
      return 1;
    }
    std::printf("    x264 settings match (%zu fields): threads=%s sliced_threads=%s bitrate=%s vbv_bufsize=%s\n",
                ours_fields.size(), ours_fields.at("threads").c_str(), ours_fields.at("sliced_threads").c_str(),
                ours_fields.at("bitrate").c_str(), ours_fields.at("vbv_bufsize").c_str());
  }
  return 0;
}
