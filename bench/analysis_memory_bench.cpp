// Resident memory over 30 analyses in one process, as the program makes them
// one after another: 6 s of 1080p30 H.264 each, with models that cost
// nothing, each on the blocking pool as the job runs it. One process gives
// the freed heap back after every run, as the analysis job does
// (give_back_run_memory); the other does not. Reports the resident memory
// after runs 1, 10, 20 and 30 and the ratio of the two after the last run
// (goal: the memory stays near what one run leaves, instead of growing run
// after run).
//
// No outside anchor: what is measured is this program's heap kept or given
// back between its own analyses, which no outside tool makes. Both sides are
// whole exec'd processes of this program, `--runs give-back|keep FILE DIR`,
// printing the resident memory after each run (checked to be 30 runs); one
// warm-up pair, two pairs, the order alternating; prints the CPU and wall
// time of both beside the memory.
//
//   analysis_memory_bench            (under `taskset -c …` to pin both sides)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis_bench_support.h"
#include "bench_stats.h"
#include "core/runtime.h"
#include "process_pairs.h"

namespace fs = std::filesystem;
using namespace hx::bench;

namespace {

constexpr int kRuns = 30;
constexpr double kRange = 6.0;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int runs_main(bool give_back, const std::string& file, const fs::path& dir) {
  for (int i = 0; i < kRuns; ++i) {
    // On the blocking pool, as the job runs: each run lands on one of its
    // threads, with the arena that thread has.
    hx::Runtime::global()
        .blocking([&] {
          (void)zero_cost_run(file, kRange, dir);
          if (give_back) hx::video::give_back_run_memory();
        })
        .get();
    std::printf("%f\n", resident_mib());
  }
  return 0;
}

// The resident memory after each run, in MiB, from a side's output.
std::vector<double> mib_of(const ProcessRun& r) {
  std::vector<double> mib;
  std::istringstream in(r.out);
  for (double v; in >> v;) mib.push_back(v);
  require_same("runs reported", static_cast<double>(mib.size()), kRuns);
  return mib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--runs") == 0)
    return runs_main(std::strcmp(argv[2], "give-back") == 0, argv[3], argv[4]);
  const fs::path dir = fs::temp_directory_path() / ("halvex-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = bench_media("1920x1080", 60, "4M");
  write_stand_in_models(dir);

  std::vector<std::vector<double>> with, without;
  auto side = [&](const char* mode, std::vector<std::vector<double>>& kept) {
    return [&, mode] {
      const ProcessRun r = run_process({self_program(), "--runs", mode, file, dir.string()});
      kept.push_back(mib_of(r));
      return cost_of(r);
    };
  };
  const PairSeries s = alternate_pairs(2, side("give-back", with), side("keep", without));
  // The warm-up pair's figures are left out.
  with.erase(with.begin());
  without.erase(without.begin());

  std::printf("%d analyses of %.0f s of 1080p30 in one process, resident MiB (median of %zu processes each):\n", kRuns,
              kRange, with.size());
  const int marks[4] = {1, 10, 20, 30};
  std::printf("    %-24s %8d %8d %8d %8d  %8s\n", "after run", 1, 10, 20, 30, "largest");
  auto row = [&](const char* name, const std::vector<std::vector<double>>& runs) {
    std::printf("    %-24s", name);
    for (int m : marks) {
      std::vector<double> at;
      for (const auto& r : runs) at.push_back(r[m - 1]);
      std::printf(" %8.1f", stats(at).median);
    }
    std::vector<double> peak;
    for (const auto& r : runs) peak.push_back(*std::max_element(r.begin(), r.end()));
    std::printf("  %8.1f\n", stats(peak).median);
  };
  row("freed memory given back", with);
  row("kept", without);
  std::vector<double> ratio;
  for (std::size_t i = 0; i < with.size(); ++i) ratio.push_back(with[i].back() / without[i].back());
  print_spread("after run 30, given back / kept", ratio);
  report_sides("30 analyses in one process", "the heap kept or given back between this program's own analyses",
               "given back", "kept", s);
  fs::remove_all(dir);
  return 0;
}
