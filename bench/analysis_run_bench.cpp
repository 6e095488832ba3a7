// The analysis run's memory against the length of its range, and its queues
// under slow models.
//
// 1. Peak memory of a whole analysis run (models that cost nothing) over a
//    30 s and a 600 s range of 640x360 H.264 (so the 600 s file stays quick
//    to make and decode), each against the ffmpeg tool decoding the same
//    frames (`ffmpeg -threads N -flags2 +fast -t LENGTH -i FILE -an -f
//    null -`, the stage's decoder thread count and fast flag). Both sides are
//    whole exec'd processes (ours is this program, `--run FILE LENGTH DIR`),
//    each printing the frames it decoded, and a pair fails unless both
//    decoded the same number. One warm-up pair, three pairs per range, the
//    side going first alternating; ours / ffmpeg as min / median / max of CPU
//    and wall time, then the peak memory of both sides (from wait4) for both
//    ranges (goal: ours for 600 s within 10 % of ours for 30 s).
// 2. One run over 60 s of 1080p30 with models that take 40 ms a batch
//    (`--slow FILE DIR`), printing the peak queue depths (at most 16) and
//    permits in flight (at most 24). No outside anchor: the queues are this
//    program's own; its CPU and wall time are printed as they are.
//
// The whole run against the decode stage alone at 1080p is analysis_cpu_bench's.
// The media is made once into `media/` beside this program and reused.
//
//   analysis_run_bench            (under `taskset -c …` to pin both sides)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "analysis_bench_support.h"
#include "process_pairs.h"

namespace fs = std::filesystem;
using namespace hx::video;
using namespace hx::bench;

namespace {

// The zero-cost model's outputs after 40 ms of waiting, which stands in for
// the model's time.
class SlowRunner final : public hx::vision::ModelRunner {
 public:
  explicit SlowRunner(hx::vision::VisionModelKind kind) : zero_(kind) {}
  hx::vision::VisionResult<void> run(std::span<const std::int64_t> shape, std::span<const float> input,
                                     std::vector<std::vector<float>>& out) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return zero_.run(shape, input, out);
  }
  hx::vision::VisionDevice device() const override { return hx::vision::VisionDevice::Cpu; }

 private:
  ZeroCostRunner zero_;
};

struct SlowRunners final : ModelRunnerFactory {
  std::unique_ptr<hx::vision::ModelRunner> make(hx::vision::VisionModelKind kind, const fs::path&,
                                                std::optional<fs::path>) override {
    return std::make_unique<SlowRunner>(kind);
  }
};

int run_main(const std::string& file, double length, const fs::path& dir) {
  const AnalysisRunOutcome out = zero_cost_run(file, length, dir);
  std::printf("frames=%zu samples=%llu\n", out.decoded.state.frame_times.size(),
              static_cast<unsigned long long>(out.decoded.state.samples_enqueued));
  return 0;
}

int slow_main(const std::string& file, const fs::path& dir) {
  SlowRunners runners;
  AnalysisRunInput in;
  in.end_time = 60.0;
  in.resource_dir = dir;
  in.options.temp_dir = dir;
  in.context =
      new_native_job_context(std::make_shared<DiscardingView>(), "frontend-bench", "analysis-bench", in.cancel);
  in.file_path = file;
  in.runners = &runners;
  auto out = run_analysis_pipeline(in);
  if (!out) {
    std::fprintf(stderr, "run failed: %s\n", out.error().text.c_str());
    return 1;
  }
  std::printf("face_queue=%llu object_queue=%llu permits=%llu back=%zu\n",
              static_cast<unsigned long long>(out->decoded.state.peak_face_queue),
              static_cast<unsigned long long>(out->decoded.state.peak_object_queue),
              static_cast<unsigned long long>(out->decoded.state.peak_permits_in_flight), out->permits_back);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--run") == 0) return run_main(argv[2], std::atof(argv[3]), argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "--slow") == 0) return slow_main(argv[2], argv[3]);
  const fs::path dir = fs::temp_directory_path() / ("halvex-run-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_stand_in_models(dir);
  const std::string file = bench_media("1920x1080", 60, "4M");
  const unsigned cpus = std::thread::hardware_concurrency();
  const unsigned threads = cpus == 0 ? 4 : std::max(cpus, 2u);  // as the decode stage sets its decoder

  std::map<int, long> ours_kib, tool_kib;
  for (int length : {30, 600}) {
    const std::string media = bench_media("640x360", length, "300k");
    const std::string seconds = std::to_string(length);
    double frames = 0;
    const PairSeries s = alternate_pairs(
        3,
        [&] {
          const ProcessRun r = run_process({self_program(), "--run", media, seconds, dir.string()});
          const double n = value_after(r.out, "frames=");
          if (frames == 0) frames = n;
          require_same("frames", n, frames);
          ours_kib[length] = std::max(ours_kib[length], r.max_rss_kib);
          return cost_of(r);
        },
        [&] {
          const ProcessRun r =
              run_process({"ffmpeg",   "-hide_banner", "-loglevel", "error",    "-nostdin",
                           "-nostats", "-progress",    "pipe:1",    "-threads", std::to_string(threads),
                           "-flags2",  "+fast",        "-t",        seconds,    "-i",
                           media,      "-an",          "-f",        "null",     "-"});
          const double n = value_after(r.out, "frame=");
          if (frames == 0) frames = n;
          require_same("frames", n, frames);
          tool_kib[length] = std::max(tool_kib[length], r.max_rss_kib);
          return cost_of(r);
        });
    std::printf("== whole analysis of %d s of 640x360, zero-cost models: %.0f frames on both sides\n", length, frames);
    report_pairs("whole analysis run", "ffmpeg -threads N -flags2 +fast -an -f null, the same frames", s);
  }
  std::printf(
      "  peak memory MiB, 30 s / 600 s range: ours %.1f / %.1f (ratio %.3f, goal within 10 %%), ffmpeg %.1f / "
      "%.1f (ratio %.3f)\n",
      ours_kib[30] / 1024.0, ours_kib[600] / 1024.0, static_cast<double>(ours_kib[600]) / ours_kib[30],
      tool_kib[30] / 1024.0, tool_kib[600] / 1024.0, static_cast<double>(tool_kib[600]) / tool_kib[30]);

  const ProcessRun slow = run_process({self_program(), "--slow", file, dir.string()});
  std::printf(
      "== 60 s of 1080p30 with models of 40 ms a batch (no outside anchor: the queues are this program's own)\n"
      "  CPU %.2f s, wall %.2f s, load %s; peak face queue %.0f, object queue %.0f (limit 16), permits in "
      "flight %.0f (limit 24), %.0f back at the end\n",
      slow.cpu_s, slow.wall_s, load_average().c_str(), value_after(slow.out, "face_queue="),
      value_after(slow.out, "object_queue="), value_after(slow.out, "permits="), value_after(slow.out, "back="));
  fs::remove_all(dir);
  return 0;
}
