// Resident memory over 30 analyses in one process, as the program makes them
// one after another: 6 s of 1080p30 H.264 each, with models that cost
// nothing, each on the blocking pool as the job runs it. One child process gives the freed heap back after every run,
// as the analysis job does (give_back_run_memory); the other does not. The two alternate, A B A B, and report the
// resident memory after runs 1, 10, 20 and 30 and the ratio of the two after the last run (goal: the memory stays near
// what one run leaves, instead of growing run after run).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis_bench_support.h"
#include "bench_stats.h"
#include "core/runtime.h"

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

// 30 runs in a child; the resident memory after each run, in MiB.
std::vector<double> runs_in_child(const std::string& file, const fs::path& dir, bool give_back) {
  const fs::path report = dir / (give_back ? "with.txt" : "without.txt");
  child_use([&] {
    std::ofstream out(report);
    for (int i = 0; i < kRuns; ++i) {
      // On the blocking pool, as the job runs: each run lands on one of its
      // threads, with the arena that thread has.
      hx::Runtime::global()
          .blocking([&] {
            (void)zero_cost_run(file, kRange, dir);
            if (give_back) hx::video::give_back_run_memory();
          })
          .get();
      out << resident_mib() << "\n";
    }
    return out.good() ? 0 : 1;
  });
  std::vector<double> mib;
  std::ifstream in(report);
  for (double v; in >> v;) mib.push_back(v);
  if (mib.size() != kRuns) {
    std::fprintf(stderr, "the child reported %zu runs\n", mib.size());
    std::exit(1);
  }
  return mib;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("halvex-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = bench_media("1920x1080", 60, "4M");
  write_stand_in_models(dir);

  std::vector<double> with_last, without_last, ratio, with_peak, without_peak;
  std::vector<double> with_at[4], without_at[4];
  const int marks[4] = {1, 10, 20, 30};
  for (int pair = 0; pair < 2; ++pair) {
    const auto with = runs_in_child(file, dir, true);
    const auto without = runs_in_child(file, dir, false);
    for (int m = 0; m < 4; ++m) {
      with_at[m].push_back(with[marks[m] - 1]);
      without_at[m].push_back(without[marks[m] - 1]);
    }
    with_last.push_back(with.back());
    without_last.push_back(without.back());
    with_peak.push_back(*std::max_element(with.begin(), with.end()));
    without_peak.push_back(*std::max_element(without.begin(), without.end()));
    ratio.push_back(with.back() / without.back());
  }
  std::printf("  %d analyses of %.0f s of 1080p30 in one process, resident MiB (median of 2 processes each):\n", kRuns,
              kRange);
  std::printf("  %-24s %8d %8d %8d %8d  %8s\n", "after run", 1, 10, 20, 30, "largest");
  auto row = [&](const char* name, std::vector<double>* at, const std::vector<double>& peak) {
    std::printf("  %-24s", name);
    for (int m = 0; m < 4; ++m) std::printf(" %8.1f", stats(at[m]).median);
    std::printf("  %8.1f\n", stats(peak).median);
  };
  row("freed memory given back", with_at, with_peak);
  row("kept", without_at, without_peak);
  const auto r = stats(ratio);
  std::printf("  after run 30, given back / kept: min/median/max %.2f / %.2f / %.2f\n", r.min, r.median, r.max);
  fs::remove_all(dir);
  return 0;
}
