#pragma once
// Benchmark helpers: a run in a child process, so its peak resident memory
// is its own, and min/median/max of a set of times.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_stats.h"

namespace hx::bench {

struct Sample {
  double seconds;
  long max_rss_kib;
};

// Runs `body` in a child; its exit status must be 0.
template <class F>
Sample in_child(F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  return {s, usage.ru_maxrss};
}

}  // namespace hx::bench
