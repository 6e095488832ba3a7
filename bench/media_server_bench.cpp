// The loopback media server against a plain static server: a 1 GiB file read
// by 8 MiB ranges with curl (one process, one kept-alive connection) from the
// media server, and the same file read whole with curl from
// `python3 -m http.server` (which answers no ranges). Three interleaved runs
// of each; prints min/median/max throughput, their ratio, and the peak
// memory of both servers while serving (the media server's also for a
// 64 MiB file: it must not grow with the file).
//
//   build/<dir>/bench/media_server_bench

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "infra/media/media_server.h"
#include "infra/media/media_source.h"

namespace fs = std::filesystem;
using namespace hx;

namespace {

constexpr std::uint64_t kRange = 8ull << 20;

void make_file(const fs::path& p, std::uint64_t size) {
  std::vector<char> chunk(kRange);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) >> 3);
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t done = 0; done < size; done += chunk.size())
    out.write(chunk.data(), static_cast<long>(chunk.size()));
}

// Peak resident memory (kB) of a process; "VmHWM" of /proc/<pid>/status.
long peak_kb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs curl with a config file; seconds taken, or -1 on failure.
double run_curl(const fs::path& config) {
  const auto start = std::chrono::steady_clock::now();
  const std::string cmd = fmt::format("curl -sS --fail --noproxy '*' -K '{}'", config.string());
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path ranged_config(const fs::path& dir, const std::string& url, std::uint64_t size) {
  const fs::path p = dir / "ranged.curl";
  std::ofstream out(p);
  for (std::uint64_t at = 0; at < size; at += kRange) {
    if (at) out << "next\n";
    out << fmt::format("url = \"{}\"\nrange = \"{}-{}\"\noutput = \"/dev/null\"\n", url, at, at + kRange - 1);
  }
  return p;
}

fs::path whole_config(const fs::path& dir, const std::string& url) {
  const fs::path p = dir / "whole.curl";
  std::ofstream(p) << fmt::format("url = \"{}\"\noutput = \"/dev/null\"\n", url);
  return p;
}

struct Python {
  pid_t pid = -1;
  int port = 0;
};

Python start_python(const fs::path& dir) {
  int out[2];
  if (::pipe(out) != 0) return {};
  Python py;
  py.pid = ::fork();
  if (py.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.c_str(),
             nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  // The server's first line names its port.
  while (text.find(" port ") == std::string::npos || text.find(')') == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (auto at = text.find(" port "); at != std::string::npos) py.port = std::atoi(text.c_str() + at + 6);
  return py;
}

std::string stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("min {:.0f} / median {:.0f} / max {:.0f} MB/s", v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("halvex-media-bench-{}", ::getpid());
  fs::create_directories(dir);
  constexpr std::uint64_t kBig = 1ull << 30, kSmall = 64ull << 20;
  make_file(dir / "big.mp4", kBig);
  make_file(dir / "small.mp4", kSmall);

  infra::MediaSourceRegistry registry;
  auto server = infra::MediaServer::start(registry);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  auto big = infra::register_media_path((dir / "big.mp4").string(), registry);
  auto small = infra::register_media_path((dir / "small.mp4").string(), registry);
  Python py = start_python(dir);
  if (py.port == 0) {
    std::fprintf(stderr, "python3 -m http.server did not start\n");
    return 1;
  }
  const fs::path ours = ranged_config(dir, (*server)->playback_url(big->token), kBig);
  const fs::path anchor = whole_config(dir, fmt::format("http://127.0.0.1:{}/big.mp4", py.port));
  const double mb = static_cast<double>(kBig) / 1e6;

  // A warm-up read of each puts the file in the page cache for both.
  run_curl(anchor);
  run_curl(ours);
  reset_peak();
  const long base = peak_kb("self");
  std::vector<double> media, plain, ratio;
  for (int run = 0; run < 3; ++run) {
    const double a = run_curl(ours), b = run_curl(anchor);
    if (a <= 0 || b <= 0) {
      std::fprintf(stderr, "a read failed\n");
      return 1;
    }
    media.push_back(mb / a);
    plain.push_back(mb / b);
    ratio.push_back(b / a);
  }
  const long ours_peak = peak_kb("self");
  reset_peak();
  const long small_base = peak_kb("self");
  run_curl(ranged_config(dir, (*server)->playback_url(small->token), kSmall));
  const long small_peak = peak_kb("self");

  std::sort(ratio.begin(), ratio.end());
  std::printf("1 GiB by 8 MiB ranges, media server:     %s\n", stats(media).c_str());
  std::printf("1 GiB whole, python3 -m http.server:     %s\n", stats(plain).c_str());
  std::printf("throughput ratio (media / plain):        min %.2f / median %.2f / max %.2f (goal >= 1)\n", ratio.front(),
              ratio[1], ratio.back());
  std::printf("peak memory, bench process with server:  %ld kB at rest, %ld kB serving 1 GiB, %ld kB serving 64 MiB\n",
              base, ours_peak, std::max(small_peak, small_base));
  std::printf("peak memory, python3 -m http.server:     %ld kB\n", peak_kb(std::to_string(py.pid)));

  ::kill(py.pid, SIGTERM);
  ::waitpid(py.pid, nullptr, 0);
  (*server)->stop();
  fs::remove_all(dir);
  return 0;
}
