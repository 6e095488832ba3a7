// The analysis decode stage against the ffmpeg tool decoding the same frames,
// and the whole analysis run (models that cost nothing) against the decode
// stage alone, on three sources of 1080p30 H.264: a test pattern (60 s),
// footage with grain, motion and hard cuts (60 s) and a 120 s clip with
// grain.
//
// Every side is a whole process started with fork and exec: the stage and
// the run are this program, `--decode FILE LENGTH` and `--run FILE LENGTH
// DIR`, so they pay the program's own loading as ffmpeg pays its own; the
// anchor is `ffmpeg -threads N -flags2 +fast -t LENGTH -i FILE -an -f null -`
// with the stage's decoder thread count and fast flag. Each side prints the
// frames it decoded and the pair fails unless both decoded the same number
// (the run also the stage's samples). One warm-up pair, seven pairs, the side
// going first alternating; ours / anchor as min / median / max of CPU (the
// goal figure) and wall time.
//
//   analysis_cpu_bench            (under `taskset -c …` to pin both sides)
//   analysis_cpu_bench --record FILE LENGTH DIR OUT
//                                 (the run's page messages and result, to compare two builds)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis_bench_support.h"
#include "core/json.h"
#include "process_pairs.h"
#include "video/smart_crop/pipeline/analysis_result.h"

namespace fs = std::filesystem;
using namespace hx::bench;
namespace video = hx::video;

namespace {

// The number after the last `key` in `text`, or -1.
double last_value(const std::string& text, const char* key) {
  const std::size_t at = text.rfind(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + std::strlen(key));
}

int decode_main(const std::string& file, double length) {
  const video::DecodedRange decoded = decode_only(file, length);
  std::printf("frames=%zu samples=%llu\n", decoded.state.frame_times.size(),
              static_cast<unsigned long long>(decoded.state.samples_enqueued));
  return 0;
}

int run_main(const std::string& file, double length, const fs::path& dir) {
  const video::AnalysisRunOutcome out = zero_cost_run(file, length, dir);
  std::printf("frames=%zu samples=%llu\n", out.decoded.state.frame_times.size(),
              static_cast<unsigned long long>(out.decoded.state.samples_enqueued));
  return 0;
}

// The run's page messages and its result, one a line, written to `out`:
// what two builds must agree on for the same source.
int record_main(const std::string& file, double length, const fs::path& dir, const fs::path& out) {
  auto view = std::make_shared<RecordingView>();
  video::AnalysisRunOutcome run = zero_cost_run(file, length, dir, view);
  video::NativeJobCancelFlag cancel;
  auto context = video::new_native_job_context(view, "frontend-bench", "analysis-bench", cancel);
  auto result = video::assemble_analysis_result(std::move(run), true, context);
  if (!result) {
    std::fprintf(stderr, "result failed: %s\n", result.error().text.c_str());
    return 1;
  }
  std::ofstream text(out, std::ios::binary);
  for (const std::string& script : view->scripts) text << script << "\n";
  text << hx::json::dump(video::analysis_result_payload(*result)) << "\n";
  return text.good() ? 0 : 1;
}

void check_same(const char* what, double ours, double anchor) {
  if (ours <= 0 || ours != anchor) {
    std::fprintf(stderr, "the two sides did different work: %s %.0f against %.0f\n", what, ours, anchor);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--decode") == 0) return decode_main(argv[2], std::atof(argv[3]));
  if (argc == 5 && std::strcmp(argv[1], "--run") == 0) return run_main(argv[2], std::atof(argv[3]), argv[4]);
  if (argc == 6 && std::strcmp(argv[1], "--record") == 0)
    return record_main(argv[2], std::atof(argv[3]), argv[4], argv[5]);
  constexpr int kPairs = 7;
  const fs::path dir = fs::temp_directory_path() / ("halvex-cpu-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_stand_in_models(dir);
  const unsigned cpus = std::thread::hardware_concurrency();
  const unsigned threads = cpus == 0 ? 4 : std::max(cpus, 2u);  // as the decode stage sets its decoder

  struct Source {
    const char* label;
    std::string file;
    double length;
  };
  const std::vector<Source> sources = {
      {"test pattern, 60 s 1080p30", bench_media("1920x1080", 60, "4M"), 60},
      {"grain, motion and cuts, 60 s 1080p30", grain_media("1920x1080", 60), 60},
      {"grain, 120 s 1080p30", grain_media("1920x1080", 120), 120},
  };
  for (const Source& source : sources) {
    const std::string length = std::to_string(source.length);
    const std::vector<std::string> tool = {
        "ffmpeg",    "-hide_banner", "-loglevel", "error",    "-nostdin",
        "-nostats",  "-progress",    "pipe:1",    "-threads", std::to_string(threads),
        "-flags2",   "+fast",        "-t",        length,     "-i",
        source.file, "-an",          "-f",        "null",     "-"};
    const std::vector<std::string> stage = {self_program(), "--decode", source.file, length};
    const std::vector<std::string> run = {self_program(), "--run", source.file, length, dir.string()};
    double frames = 0, samples = 0;
    std::printf("== %s, %u decoder threads\n", source.label, threads);
    const PairSeries decode = alternate_pairs(
        kPairs,
        [&] {
          const ProcessRun r = run_process(stage);
          frames = last_value(r.out, "frames=");
          samples = last_value(r.out, "samples=");
          return cost_of(r);
        },
        [&] {
          const ProcessRun r = run_process(tool);
          check_same("frames", frames, last_value(r.out, "frame="));
          return cost_of(r);
        });
    std::printf("  %.0f frames, %.0f samples on both sides\n", frames, samples);
    report_pairs("decode stage (goal CPU <= 0.95)", "ffmpeg -threads N -flags2 +fast -an -f null, same frames", decode);
    const PairSeries whole = alternate_pairs(
        kPairs,
        [&] {
          const ProcessRun r = run_process(run);
          check_same("frames", last_value(r.out, "frames="), frames);
          check_same("samples", last_value(r.out, "samples="), samples);
          return cost_of(r);
        },
        [&] {
          const ProcessRun r = run_process(stage);
          check_same("frames", last_value(r.out, "frames="), frames);
          return cost_of(r);
        });
    report_pairs("whole analysis, zero-cost models (goal CPU <= 1.15)", "the decode stage alone, same frames", whole);
  }
  fs::remove_all(dir);
  return 0;
}
