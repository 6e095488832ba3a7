// The analysis decode stage over 1080p30 and 2160p30 H.264 against
// `ffmpeg -threads N -flags2 +fast -ss … -t … -i … -an -f null -` of the
// same range with the same decoder thread count and fast flag. The stage is the whole decode of an analysis
// (seek, frame-threaded decoder, histograms, scene cuts, samples, scaling,
// rotation, borders) with a sink that lets every sample go at once.
//
// Both sides are whole processes started the same way (fork and exec, no
// shell, standard output read through a pipe): this program runs the stage
// in a fresh copy of itself, `--decode FILE START LENGTH`, so each side pays
// its own start-up. Seven pairs after one warm-up pair, the side going
// first alternating, and the kernel accounts each one's wall and CPU time
// (user + system).
// Both must hand over the same frames: the stage's frames in the range must
// be the tool's output frame count, or the bench fails.
//
// Reports min / median / max of the stage's CPU and wall time over the
// tool's, pair by pair (goal at 1080p: CPU at most 0.95), and the stage's
// own milliseconds (histogram, scale, copy and rotate, border).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "process_pairs.h"
#include "video/smart_crop/decode/analysis_source.h"

namespace fs = std::filesystem;
using namespace hx::video;
using namespace hx::bench;

namespace {

class DiscardingView : public hx::platform::ScriptEvaluator {
 public:
  hx::Status evaluate(std::string) override { return hx::ok(); }
};

class ReleasingSink : public SampleSink {
 public:
  bool deliver(FrameRef, ObjectFramePermit) override { return true; }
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
  std::printf("frames=%zu samples=%llu hist=%f scale=%f rotate=%f border=%f\n", s.frame_times.size(),
              static_cast<unsigned long long>(s.samples_enqueued), s.histogram_us / 1000.0, s.sample_scale_us / 1000.0,
              s.copy_rotate_us / 1000.0, s.border_us / 1000.0);
  return 0;
}

// The number after the last `key` in `text`, or -1.
double last_value(const std::string& text, const char* key) {
  const std::size_t at = text.rfind(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + std::strlen(key));
}

void bench(const fs::path& dir, const char* label, int width, int height, double seconds, double start, double length) {
  const std::string file = (dir / (std::string(label) + ".mp4")).string();
  std::printf("== %s: making %.0f s of %dx%d at 30 fps...\n", label, seconds, width, height);
  (void)run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                         ":rate=30:duration=" + std::to_string(seconds),
                     "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", file});
  const unsigned cpus = std::thread::hardware_concurrency();
  const unsigned threads = cpus == 0 ? 4 : std::max(cpus, 2u);  // as the decode stage sets its decoder
  const std::vector<std::string> tool = {"ffmpeg",    "-hide_banner",
                                         "-loglevel", "error",
                                         "-nostdin",  "-nostats",
                                         "-progress", "pipe:1",
                                         "-threads",  std::to_string(threads),
                                         "-flags2",   "+fast",
                                         "-ss",       std::to_string(start),
                                         "-t",        std::to_string(length),
                                         "-i",        file,
                                         "-an",       "-f",
                                         "null",      "-"};
  const std::vector<std::string> stage = {self_program(), "--decode", file, std::to_string(start),
                                          std::to_string(length)};

  std::vector<double> hist_ms, scale_ms, rotate_ms, border_ms;
  double frames = 0, samples = 0;
  bool counted = false;
  const PairSeries s = alternate_pairs(
      7,
      [&] {
        const ProcessRun a = run_process(stage);
        frames = last_value(a.out, "frames=");
        samples = last_value(a.out, "samples=");
        // The first run is the warm-up's.
        if (counted) {
          hist_ms.push_back(last_value(a.out, "hist="));
          scale_ms.push_back(last_value(a.out, "scale="));
          rotate_ms.push_back(last_value(a.out, "rotate="));
          border_ms.push_back(last_value(a.out, "border="));
        }
        counted = true;
        return cost_of(a);
      },
      [&] {
        const ProcessRun b = run_process(tool);
        const double tool_frames = last_value(b.out, "frame=");
        if (frames <= 0 || frames != tool_frames) {
          std::fprintf(stderr, "the two sides decoded different frames: stage %.0f, ffmpeg %.0f\n", frames,
                       tool_frames);
          std::exit(1);
        }
        return cost_of(b);
      });
  std::printf("  range %.0f s from %.0f s, %u decoder threads, %.0f frames in range (both sides), %.0f samples\n",
              length, start, threads, frames, samples);
  report_pairs(std::string(label) + " decode stage (goal CPU <= 0.95 at 1080p)",
               "ffmpeg -threads N -flags2 +fast -ss S -t T -i FILE -an -f null -, same frames", s);
  print_spread("stage: histogram ms", hist_ms);
  print_spread("stage: sample scale ms", scale_ms);
  print_spread("stage: copy + rotate ms", rotate_ms);
  print_spread("stage: border ms", border_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--decode")
    return decode_main(argv[2], std::atof(argv[3]), std::atof(argv[4]));
  const fs::path dir = fs::temp_directory_path() / ("halvex-decode-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bench(dir, "1080p30", 1920, 1080, 24, 2, 20);
  bench(dir, "2160p30", 3840, 2160, 8, 2, 5);
  fs::remove_all(dir);
  return 0;
}
