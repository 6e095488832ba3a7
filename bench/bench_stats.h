#pragma once
// Timing helpers shared by the benchmarks: min / median / max of samples.

#include <algorithm>
#include <chrono>
#include <vector>

namespace hx::bench {

using Clock = std::chrono::steady_clock;

struct Stats {
  double min, median, max;
};

inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace hx::bench
