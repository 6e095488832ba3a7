// The loopback media server against a real ranged server: a 1 GiB file read
// by 128 ranges of 8 MiB with one curl process (one kept-alive connection),
// from the media server and from Debian's nginx serving the same folder.
// Each server runs as a process of its own (the media server in an exec'd
// copy of this program, `--serve FOLDER`), and each client run is the same
// whole pipeline, `curl -K ranges | cmp - file`, so both answers are checked
// byte for byte. The figure is each server process's CPU (user + system, all
// its threads, from /proc) over the gibibyte it served, beside the client's
// wall time. One warm-up pair, seven pairs, the side going first
// alternating; prints ours / nginx as min / median / max, and the peak
// memory of both server processes (the media server's also for a 64 MiB
// file: it must not grow with the file).
//
//   build/<dir>/bench/media_server_bench

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "infra/media/media_server.h"
#include "infra/media/media_source.h"
#include "loopback_port.h"
#include "process_pairs.h"

namespace fs = std::filesystem;
using namespace hx;

namespace {

constexpr std::uint64_t kRange = 8ull << 20;

void make_file(const fs::path& p, std::uint64_t size) {
  std::vector<char> chunk(kRange);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) >> 3);
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t done = 0; done < size; done += chunk.size()) {
    chunk[0] = static_cast<char>(done >> 23);  // no two ranges alike
    out.write(chunk.data(), static_cast<long>(chunk.size()));
  }
}

// Peak resident memory (kB) of a process; "VmHWM" of /proc/<pid>/status.
long peak_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// The client: curl reading the ranges, its output compared with the file.
// Seconds taken, or -1 when a read failed or the bytes differ.
// `passes` is how many times the config reads the whole file.
double read_ranges(const fs::path& config, const fs::path& file, int passes = 1) {
  const auto start = std::chrono::steady_clock::now();
  std::string expected;
  for (int i = 0; i < passes; ++i) expected += " '" + file.string() + "'";
  const std::string cmd = fmt::format("set -o pipefail; curl -sS --fail --noproxy '*' -K '{}' | cmp -s - <(cat{})",
                                      config.string(), expected);
  const std::string line = fmt::format("bash -c \"{}\"", cmd);
  if (std::system(line.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path ranged_config(const fs::path& dir, const std::string& name, const std::string& url, std::uint64_t size,
                       int passes = 1) {
  const fs::path p = dir / (name + ".curl");
  std::ofstream out(p);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint64_t at = 0; at < size; at += kRange) {
      if (at || pass) out << "next\n";
      out << fmt::format("url = \"{}\"\nrange = \"{}-{}\"\n", url, at, at + kRange - 1);
    }
  }
  return p;
}

// The media server's process: serves the folder's two files and writes their
// addresses to standard output, then serves until standard input ends.
int serve_main(const fs::path& dir) {
  infra::MediaSourceRegistry registry;
  auto server = infra::MediaServer::start(registry);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  auto big = infra::register_media_path((dir / "big.mp4").string(), registry);
  auto small = infra::register_media_path((dir / "small.mp4").string(), registry);
  if (!big || !small) return 1;
  std::printf("%s\n%s\n", (*server)->playback_url(big->token).c_str(), (*server)->playback_url(small->token).c_str());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {}
  (*server)->stop();
  return 0;
}

std::string read_lines(int fd, int lines) {
  std::string text;
  char c;
  while (std::count(text.begin(), text.end(), '\n') < lines && ::read(fd, &c, 1) == 1) text.push_back(c);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve_main(argv[2]);
  const fs::path dir = fs::temp_directory_path() / fmt::format("halvex-media-bench-{}", ::getpid());
  fs::create_directories(dir / "logs");
  constexpr std::uint64_t kBig = 1ull << 30, kSmall = 64ull << 20;
  make_file(dir / "big.mp4", kBig);
  make_file(dir / "small.mp4", kSmall);

  bench::Child ours = bench::spawn_child({fs::read_symlink("/proc/self/exe").string(), "--serve", dir.string()});
  const std::string urls = read_lines(ours.from, 2);
  const std::string big_url = urls.substr(0, urls.find('\n'));
  const std::string small_url = urls.substr(big_url.size() + 1, urls.size() - big_url.size() - 2);
  if (big_url.empty() || small_url.empty()) {
    std::fprintf(stderr, "the media server did not start\n");
    return 1;
  }

  const int port = bench::free_loopback_port();
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/logs/nginx.pid;\nerror_log {0}/logs/error.log;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n  access_log off;\n  client_body_temp_path {0}/logs;\n  proxy_temp_path {0}/logs;\n"
      "  fastcgi_temp_path {0}/logs;\n  uwsgi_temp_path {0}/logs;\n  scgi_temp_path {0}/logs;\n"
      "  sendfile on;\n  keepalive_requests 1000;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}; }}\n}}\n",
      dir.string(), port);
  bench::Child nginx = bench::spawn_child({"nginx", "-p", (dir / "logs").string(), "-e",
                                           (dir / "logs/error.log").string(), "-c", (dir / "nginx.conf").string()});
  const std::string nginx_url = fmt::format("http://127.0.0.1:{}/big.mp4", port);
  // The process's CPU counts in ticks of 10 ms: three passes per run keep
  // that within a few percent of nginx's figure.
  constexpr int kPasses = 3;
  const fs::path ours_config = ranged_config(dir, "ours", big_url, kBig, kPasses);
  const fs::path nginx_config = ranged_config(dir, "nginx", nginx_url, kBig, kPasses);
  // nginx is up once its first range comes back; this also warms the page cache.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = read_ranges(nginx_config, dir / "big.mp4", kPasses) > 0;
    if (!up) ::usleep(50'000);
  }
  if (!up || read_ranges(ours_config, dir / "big.mp4", kPasses) <= 0) {
    std::fprintf(stderr, "a warm-up read failed (is nginx installed?)\n");
    return 1;
  }
  reset_peak(ours.pid);
  reset_peak(nginx.pid);
  // One side of a pair: the client reads the gibibyte; its cost is the
  // server's CPU over that read and the client's wall time.
  auto serve = [&](pid_t server, const fs::path& config) {
    return [&dir, server, config] {
      const double before = bench::process_cpu_seconds(server);
      const double wall = read_ranges(config, dir / "big.mp4", kPasses);
      const double after = bench::process_cpu_seconds(server);
      if (wall <= 0 || before < 0 || after < 0) {
        std::fprintf(stderr, "a read failed or its bytes differ\n");
        std::exit(1);
      }
      return bench::Cost{(after - before) / kPasses, wall / kPasses};
    };
  };
  const bench::PairSeries series =
      bench::alternate_pairs(7, serve(ours.pid, ours_config), serve(nginx.pid, nginx_config));
  const long ours_peak = peak_kb(ours.pid), nginx_peak = peak_kb(nginx.pid);
  reset_peak(ours.pid);
  const double small = read_ranges(ranged_config(dir, "small", small_url, kSmall), dir / "small.mp4");
  const long small_peak = peak_kb(ours.pid);

  std::printf(
      "1 GiB by 128 ranges of 8 MiB, read %d times by one kept-alive curl | cmp per run; CPU is the server process's "
      "per GiB\n",
      kPasses);
  bench::report_pairs("media server, server CPU per GiB (goal CPU <= 1.10)",
                      "nginx (sendfile on, one worker) serving the same file to the same client", series, "s/GiB");
  std::printf("peak memory of the server processes while serving 1 GiB: media server %ld kB, nginx %ld kB\n", ours_peak,
              nginx_peak);
  std::printf("peak memory of the media server process serving 64 MiB: %ld kB%s\n", small_peak,
              small > 0 ? "" : " (the read failed)");

  ::close(ours.to);
  ::waitpid(ours.pid, nullptr, 0);
  ::kill(nginx.pid, SIGTERM);
  ::waitpid(nginx.pid, nullptr, 0);
  fs::remove_all(dir);
  return small > 0 ? 0 : 1;
}
