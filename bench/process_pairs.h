#pragma once
// Like-for-like comparisons of whole processes: each side of a pair is a
// program started with fork and exec (no shell), measured by the kernel
// (user + system CPU of the process and everything it waited for, wall time
// from start to reaping). Pairs run after one warm-up pair that is not
// counted, the side going first alternating, and every report names its
// anchor and gives ours / anchor pair by pair as min / median / max, CPU
// first, with the load average before and after.
//
// Both sides inherit this program's processor set: run a bench under
// `taskset -c 2-5` to pin both sides of every pair to the same cores.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_stats.h"

namespace hx::bench {

// One finished process as the kernel accounts for it.
struct ProcessRun {
  double wall_s = 0;
  double cpu_s = 0;  // user + system
  double user_s = 0;
  double sys_s = 0;
  long max_rss_kib = 0;
  std::string out;  // standard output, when asked for
};

inline double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Runs `argv` to its end: standard output read into `out` when `keep_output`
// (else thrown away), standard error thrown away unless `keep_errors`.
// Exits the bench when the program cannot start or exits with another status
// than 0, so a side that failed is never counted.
inline ProcessRun run_process(const std::vector<std::string>& argv, bool keep_output = true, bool keep_errors = true) {
  std::fflush(stdout);
  std::fflush(stderr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(keep_output ? pipe_fds[1] : null, STDOUT_FILENO);
    if (!keep_errors) ::dup2(null, STDERR_FILENO);
    ::dup2(null, STDIN_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    _exit(127);
  }
  ::close(pipe_fds[1]);
  ProcessRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) run.out.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage use{};
  if (::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.user_s = seconds_of(use.ru_utime);
  run.sys_s = seconds_of(use.ru_stime);
  run.cpu_s = run.user_s + run.sys_s;
  run.max_rss_kib = use.ru_maxrss;
  return run;
}

// The path of this program, for a side that runs a mode of the bench itself.
inline std::string self_program() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) std::exit(1);
  return std::string(path, static_cast<std::size_t>(n));
}

// "/proc/loadavg"'s three averages.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The processors this program (and so both sides) may run on, as a list.
inline std::string processor_set() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ",";
    out += last == cpu ? std::to_string(cpu) : std::to_string(cpu) + "-" + std::to_string(last);
    cpu = last;
  }
  return out;
}

// User + system seconds a running process (all its threads, and those that
// ended) has used so far, from /proc; -1 when it cannot be read. Counted in
// the kernel's clock ticks (10 ms here), so a side measured this way should
// run for a few seconds.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = text.rfind(')');
  if (at == std::string::npos) return -1;
  // After the name: the state is field 3, utime field 14 and stime field 15.
  std::istringstream rest(text.substr(at + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A long-running side (a server) started with its standard input and
// output on pipes: it answers on `from` and ends once `to` is closed.
struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
};

inline Child spawn_child(std::vector<std::string> argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.to = in[1];
  c.from = out[0];
  return c;
}

// What one side of one pair cost.
struct Cost {
  double cpu_s = 0;
  double wall_s = 0;
};

inline Cost cost_of(const ProcessRun& run) { return {run.cpu_s, run.wall_s}; }

struct PairSeries {
  std::vector<double> ours_cpu, anchor_cpu, ours_wall, anchor_wall, cpu_ratio, wall_ratio;
  std::string load_before, load_after;
};

// One warm-up pair, then `pairs` pairs, ours first in even pairs and the
// anchor first in odd ones. Each side is a callable giving its `Cost`; it
// checks its own work and exits the bench when the two sides did not do the
// same.
template <class Ours, class Anchor>
PairSeries alternate_pairs(int pairs, Ours&& ours, Anchor&& anchor) {
  PairSeries s;
  s.load_before = load_average();
  for (int pair = -1; pair < pairs; ++pair) {
    Cost a, b;
    if (pair % 2 == 0 || pair < 0) {
      a = ours();
      b = anchor();
    } else {
      b = anchor();
      a = ours();
    }
    if (pair < 0) continue;
    s.ours_cpu.push_back(a.cpu_s);
    s.anchor_cpu.push_back(b.cpu_s);
    s.ours_wall.push_back(a.wall_s);
    s.anchor_wall.push_back(b.wall_s);
    s.cpu_ratio.push_back(b.cpu_s > 0 ? a.cpu_s / b.cpu_s : 0);
    s.wall_ratio.push_back(b.wall_s > 0 ? a.wall_s / b.wall_s : 0);
  }
  s.load_after = load_average();
  return s;
}

inline void print_spread(const char* name, const std::vector<double>& v, const char* unit = "") {
  const Stats s = stats(v);
  std::printf("    %-34s %9.3f / %9.3f / %9.3f%s\n", name, s.min, s.median, s.max, unit);
}

// The report of one row: "ours / <anchor>" pair by pair, CPU and wall, then
// each side's own figures; `unit` names what the costs are (seconds, or
// seconds per GiB served).
inline void report_pairs(const std::string& row, const std::string& anchor, const PairSeries& s,
                         const char* unit = "s") {
  std::printf("  %s\n    anchor: %s\n    %zu pairs after a warm-up, order alternating, processors %s, load %s -> %s\n",
              row.c_str(), anchor.c_str(), s.cpu_ratio.size(), processor_set().c_str(), s.load_before.c_str(),
              s.load_after.c_str());
  std::printf("    %-34s %9s / %9s / %9s\n", "", "min", "median", "max");
  print_spread("ours / anchor, CPU", s.cpu_ratio);
  print_spread("ours / anchor, wall", s.wall_ratio);
  const std::string u = std::string(" ") + unit;
  print_spread("ours CPU", s.ours_cpu, u.c_str());
  print_spread("anchor CPU", s.anchor_cpu, u.c_str());
  print_spread("ours wall", s.ours_wall, u.c_str());
  print_spread("anchor wall", s.anchor_wall, u.c_str());
}

// The number after the last `key` in a side's output ("frames=" ...), or -1.
inline double value_after(const std::string& text, const char* key) {
  const std::size_t at = text.rfind(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + std::strlen(key));
}

// Times `needle` occurs in a side's output.
inline std::size_t occurrences(const std::string& text, const char* needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Exits the bench unless both sides gave the same positive count of `what`.
inline void require_same(const char* what, double ours, double anchor) {
  if (ours > 0 && ours == anchor) return;
  std::fprintf(stderr, "the two sides differ: %s %.0f against %.0f\n", what, ours, anchor);
  std::exit(1);
}

// The report of a row that has no outside anchor (`why` says why): both
// sides are runs of this program (`a` and `b` name them), alternating as in
// `alternate_pairs`, and only their own figures are printed, no ratio.
inline void report_sides(const std::string& row, const std::string& why, const std::string& a, const std::string& b,
                         const PairSeries& s, const char* unit = "s") {
  std::printf("  %s\n    no outside anchor: %s\n", row.c_str(), why.c_str());
  std::printf("    %zu pairs after a warm-up, order alternating, processors %s, load %s -> %s\n", s.ours_cpu.size(),
              processor_set().c_str(), s.load_before.c_str(), s.load_after.c_str());
  std::printf("    %-34s %9s / %9s / %9s\n", "", "min", "median", "max");
  const std::string u = std::string(" ") + unit;
  print_spread((a + " CPU").c_str(), s.ours_cpu, u.c_str());
  print_spread((b + " CPU").c_str(), s.anchor_cpu, u.c_str());
  print_spread((a + " wall").c_str(), s.ours_wall, u.c_str());
  print_spread((b + " wall").c_str(), s.anchor_wall, u.c_str());
}

}  // namespace hx::bench
