// The analysis decode stage against
// `ffmpeg -threads N -flags2 +fast -ss … -t … -i … -an -f null -` of the
// same range with the same decoder thread count and fast flag, on the three
// 1080p30 H.264 sources of the analysis benches (a test pattern of 60 s,
// footage with grain, motion and hard cuts of 60 s, a 120 s clip with grain)
// and a short 2160p30 test pattern. The stage is the whole decode of an
// analysis (seek, frame-threaded decoder, histograms, scene cuts, samples,
// scaling, rotation, borders) with a sink that lets every sample go at once.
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
// tool's, pair by pair (goal at 1080p: CPU at most 0.95), the stage's own
// milliseconds (histogram, scale, copy and rotate, border), and how many
// scene cuts it recorded and how many samples had their borders measured.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analysis_bench_support.h"
#include "bench_stats.h"
#include "process_pairs.h"
#include "video/smart_crop/decode/analysis_source.h"

using namespace hx::video;
using namespace hx::bench;

namespace {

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
  std::printf("frames=%zu samples=%llu cuts=%zu borders=%llu hist=%f scale=%f rotate=%f border=%f\n",
              s.frame_times.size(), static_cast<unsigned long long>(s.samples_enqueued), s.scene_cut_times.size(),
              static_cast<unsigned long long>(s.border_analyses), s.histogram_us / 1000.0, s.sample_scale_us / 1000.0,
              s.copy_rotate_us / 1000.0, s.border_us / 1000.0);
  return 0;
}

// The number after the last `key` in `text`, or -1.
double last_value(const std::string& text, const char* key) {
  const std::size_t at = text.rfind(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + std::strlen(key));
}

void bench(const std::string& label, const std::string& file, double start, double length) {
  std::printf("== %s\n", label.c_str());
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
  double frames = 0, samples = 0, cuts = 0, borders = 0;
  bool counted = false;
  const PairSeries s = alternate_pairs(
      7,
      [&] {
        const ProcessRun a = run_process(stage);
        frames = last_value(a.out, "frames=");
        samples = last_value(a.out, "samples=");
        cuts = last_value(a.out, "cuts=");
        borders = last_value(a.out, "borders=");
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
  std::printf(
      "  range %.0f s from %.0f s, %u decoder threads, %.0f frames in range (both sides), %.0f samples, %.0f scene "
      "cuts, %.0f border analyses\n",
      length, start, threads, frames, samples, cuts, borders);
  report_pairs(label + ": decode stage (goal CPU <= 0.95 at 1080p)",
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
  bench("test pattern, 60 s 1080p30", bench_media("1920x1080", 60, "4M"), 0, 60);
  bench("grain, motion and cuts, 60 s 1080p30", grain_media("1920x1080", 60), 0, 60);
  bench("grain, 120 s 1080p30", grain_media("1920x1080", 120), 0, 120);
  bench("test pattern, 5 s of 2160p30 from 2 s", bench_media("3840x2160", 8, "16M"), 2, 5);
  return 0;
}
