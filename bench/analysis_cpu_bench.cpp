// The decode stage's CPU over 60 s of 1080p30 H.264 against
// `ffmpeg -threads N -i … -f null -` of the same range with the decode
// stage's thread count (goal: close to 1), and the whole analysis run with
// models that cost nothing against the decode stage alone over the same
// range (goal: at most 1.3 of its wall time). Each of the three is a whole
// child process, measured by the kernel; they take turns in every round.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analysis_bench_support.h"
#include "bench_stats.h"

namespace fs = std::filesystem;
using namespace hx::bench;

int main() {
  constexpr int kRounds = 5;
  constexpr double kRange = 60.0;
  const fs::path dir = fs::temp_directory_path() / ("halvex-cpu-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = bench_media("1920x1080", 60, "4M");
  write_stand_in_models(dir);
  const unsigned cpus = std::thread::hardware_concurrency();
  const unsigned threads = cpus == 0 ? 4 : std::max(cpus, 2u);  // as the decode stage sets its decoder

  std::vector<double> tool_cpu, stage_cpu, run_cpu, tool_wall, stage_wall, run_wall, cpu_ratio, wall_ratio, run_ratio;
  for (int round = 0; round < kRounds; ++round) {
    const ChildUse tool =
        program_use({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads", std::to_string(threads),
                     "-t", std::to_string(kRange), "-i", file, "-f", "null", "-"});
    const ChildUse stage = child_use([&] {
      decode_only(file, kRange);
      return 0;
    });
    const ChildUse run = child_use([&] {
      (void)zero_cost_run(file, kRange, dir);
      return 0;
    });
    tool_cpu.push_back(tool.cpu_s);
    stage_cpu.push_back(stage.cpu_s);
    run_cpu.push_back(run.cpu_s);
    tool_wall.push_back(tool.wall_s);
    stage_wall.push_back(stage.wall_s);
    run_wall.push_back(run.wall_s);
    cpu_ratio.push_back(stage.cpu_s / tool.cpu_s);
    wall_ratio.push_back(stage.wall_s / tool.wall_s);
    run_ratio.push_back(run.wall_s / stage.wall_s);
  }
  auto line = [](const char* name, const std::vector<double>& v) {
    const Stats s = stats(v);
    std::printf("  %-44s %7.2f / %7.2f / %7.2f\n", name, s.min, s.median, s.max);
  };
  std::printf("  %.0f s of 1080p30, %u decoder threads, %d rounds; min / median / max\n", kRange, threads, kRounds);
  line("ffmpeg -f null: CPU s", tool_cpu);
  line("decode stage: CPU s", stage_cpu);
  line("whole run, zero-cost models: CPU s", run_cpu);
  line("ffmpeg -f null: wall s", tool_wall);
  line("decode stage: wall s", stage_wall);
  line("whole run, zero-cost models: wall s", run_wall);
  line("decode stage CPU / ffmpeg CPU", cpu_ratio);
  line("decode stage wall / ffmpeg wall", wall_ratio);
  line("whole run / decode stage, wall (goal <= 1.3)", run_ratio);
  fs::remove_all(dir);
  return 0;
}
