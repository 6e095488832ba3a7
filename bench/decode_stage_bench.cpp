// The analysis decode stage over 1080p30 and 2160p30 H.264: the whole
// decode (seek, frame-threaded decoder, histograms, scene cuts, samples,
// scaling, rotation, borders) with a sink that lets every sample go at once,
// against `ffmpeg -threads N -ss … -t … -i … -f null -` of the same range with
// the same thread count. Both sides are whole processes (this program runs
// the stage in a child of its own, `--decode FILE START LENGTH`, so each pays
// its start-up), run alternately, five pairs; the ratio is taken pair by pair.
//
// Reports frames per second (goal: at least 0.9 of the tool's) and the stage's
// own milliseconds (histogram, scale, copy and rotate, border) against the
// decode's wall time and the time inside the codec calls (goal at 1080p: the
// stage's own work under 25 % of the decode time).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "video/smart_crop/decode/analysis_source.h"

namespace fs = std::filesystem;
using namespace hx::video;
using Clock = std::chrono::steady_clock;

namespace {

class DiscardingView : public hx::platform::ScriptEvaluator {
 public:
  hx::Status evaluate(std::string) override { return hx::ok(); }
};

class ReleasingSink : public SampleSink {
 public:
  bool deliver(FrameRef, ObjectFramePermit) override { return true; }
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// What the child reports of its decode on its standard output.
struct ChildReport {
  unsigned long long frames = 0, samples = 0;
  double hist_ms = 0, scale_ms = 0, rotate_ms = 0, border_ms = 0, codec_ms = 0, decode_ms = 0;
};

// The child: one decode of the range, its figures on one line.
int decode_main(const char* file, double start, double length) {
  auto view = std::make_shared<DiscardingView>();
  NativeJobCancelFlag cancel;
  auto context = new_native_job_context(view, "frontend-bench", "analysis-bench", cancel);
  FramePermitPool permits = make_frame_permit_pool();
  ReleasingSink sink;
  DecodeEndpoints endpoints{sink, permits};
  auto decoded = decode_analysis_range(file, start, start + length, endpoints, cancel, context);
  if (!decoded) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().text.c_str());
    return 1;
  }
  const DecodeStageState& s = decoded->state;
  std::printf("%llu %llu %f %f %f %f %f %f\n", static_cast<unsigned long long>(s.frames_seen),
              static_cast<unsigned long long>(s.samples_enqueued), s.histogram_us / 1000.0, s.sample_scale_us / 1000.0,
              s.copy_rotate_us / 1000.0, s.border_us / 1000.0, decoded->stats.codec_api_us / 1000.0,
              static_cast<double>(decoded->stats.decode_ms));
  return 0;
}

// Runs a command line, keeping its standard output; false unless it exits with 0.
bool run_capture(const std::string& command, std::string& out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class F>
double seconds_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void bench(const fs::path& dir, const char* label, int width, int height, double seconds, double start, double length) {
  const std::string file = (dir / (std::string(label) + ".mp4")).string();
  const std::string quiet = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
  std::printf("== %s: making %.0f s of %dx%d at 30 fps...\n", label, seconds, width, height);
  std::fflush(stdout);
  if (!run(quiet + "-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
           ":rate=30:duration=" + std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g 60 -pix_fmt yuv420p '" +
           file + "'")) {
    std::fprintf(stderr, "could not make the fixture\n");
    std::exit(1);
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  const unsigned threads = cpus == 0 ? 4 : std::max(cpus, 2u);
  const std::string tool = "ffmpeg -hide_banner -loglevel error -nostdin -threads " + std::to_string(threads) +
                           " -ss " + std::to_string(start) + " -t " + std::to_string(length) + " -i '" + file +
                           "' -f null -";

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string stage =
      "'" + self + "' --decode '" + file + "' " + std::to_string(start) + " " + std::to_string(length);
  std::vector<double> ours, theirs, own_share, ratio;
  std::uint64_t frames = 0, samples = 0;
  double own_ms = 0, codec_ms = 0, decode_ms = 0, hist_ms = 0, scale_ms = 0, rotate_ms = 0, border_ms = 0;
  for (int round = 0; round < 5; ++round) {
    theirs.push_back(seconds_of([&] {
      if (!run(tool)) std::exit(1);
    }));
    std::string report;
    ours.push_back(seconds_of([&] {
      if (!run_capture(stage, report)) std::exit(1);
    }));
    ratio.push_back(theirs.back() / ours.back());
    ChildReport r;
    if (std::sscanf(report.c_str(), "%llu %llu %lf %lf %lf %lf %lf %lf", &r.frames, &r.samples, &r.hist_ms, &r.scale_ms,
                    &r.rotate_ms, &r.border_ms, &r.codec_ms, &r.decode_ms) != 8) {
      std::fprintf(stderr, "the stage's child reported nothing\n");
      std::exit(1);
    }
    frames = r.frames;
    samples = r.samples;
    hist_ms = r.hist_ms;
    scale_ms = r.scale_ms;
    rotate_ms = r.rotate_ms;
    border_ms = r.border_ms;
    own_ms = hist_ms + scale_ms + rotate_ms + border_ms;
    codec_ms = r.codec_ms;
    decode_ms = r.decode_ms;
    own_share.push_back(own_ms / std::max(decode_ms, 1.0));
  }
  const Stats a = stats(ours), b = stats(theirs), share = stats(own_share), speed = stats(ratio);
  std::printf("  range %.0f s from %.0f s, %u decoder threads, %llu frames decoded, %llu samples\n", length, start,
              threads, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(samples));
  std::printf("  stage process  seconds min/median/max %.3f / %.3f / %.3f  -> %.1f frames/s (median)\n", a.min,
              a.median, a.max, static_cast<double>(frames) / a.median);
  std::printf("  ffmpeg process seconds min/median/max %.3f / %.3f / %.3f  -> %.1f frames/s (median)\n", b.min,
              b.median, b.max, static_cast<double>(frames) / b.median);
  std::printf("  stage speed against the tool, per pair min/median/max: %.2f / %.2f / %.2f x (goal: median >= 0.9x)\n",
              speed.min, speed.median, speed.max);
  std::printf("  stage's own ms (last run): histogram %.1f, scale %.1f, copy+rotate %.1f, border %.1f = %.1f\n",
              hist_ms, scale_ms, rotate_ms, border_ms, own_ms);
  std::printf(
      "  decode wall ms %.0f, inside codec calls %.1f ms; own work / decode time min/median/max "
      "%.1f / %.1f / %.1f %%\n",
      decode_ms, codec_ms, 100 * share.min, 100 * share.median, 100 * share.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--decode")
    return decode_main(argv[2], std::atof(argv[3]), std::atof(argv[4]));
  const fs::path dir = fs::temp_directory_path() / ("halvex-decode-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bench(dir, "1080p30", 1920, 1080, 12, 2, 8);
  bench(dir, "2160p30", 3840, 2160, 6, 2, 3);
  fs::remove_all(dir);
  return 0;
}
