// Streams a 512 MiB export to disk in 8 MiB chunks through the positioned
// write command (raw body and headers, routed like a page call, one chunk at
// a time as the page sends them) and compares the throughput with dd writing
// the same size in the same chunk size to the same folder. Both write into
// the page cache (each round starts from removed files) and both are timed
// whole: ours from the first body to the last answer, dd from its start to
// its exit. One warm-up round of each side (the first writes after a while
// pay for the page cache's growth), then fifteen interleaved rounds, the side
// going first alternating; prints the throughput ratio (ours : dd) as min /
// median / max. Each round also times the same copies and writes called on
// this thread without the command, which shows what the routing itself
// costs. Last the peak memory of the process, which must stay within a few
// chunks above the starting point.
//
//   positioned_write_bench [folder]     (default: the system's temporary folder)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/router.h"
#include "commands/table.h"
#include "core/chunk_buffers.h"
#include "core/runtime.h"
#include "trovel/data/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kChunk = 8ull << 20;
constexpr std::uint64_t kTotal = 512ull << 20;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string templ = (base / "halvex-write-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir(templ);
  setenv("XDG_DOCUMENTS_DIR", (dir / "Documents").c_str(), 1);

  hx::commands::Router router(hx::commands::command_table());
  const std::string project = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string name = "clip-01.mp4";

  // A chunk with varied bytes; each call's body is read into a buffer of
  // its own, as the window reads a page call's body out of its stream (one
  // copy, into a kept chunk buffer).
  std::vector<std::uint8_t> pattern(kChunk);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);

  const long rss_before = peak_rss_kib();
  const fs::path written = dir / "Documents/Halvex/projects" / project / "data/exports" / name;
  auto write_ours = [&]() -> double {
    const auto start = Clock::now();
    for (std::uint64_t offset = 0; offset < kTotal; offset += kChunk) {
      hx::commands::RawBody body;
      body.bytes = hx::ChunkBuffers::shared().take(pattern.size());
      std::memcpy(body.bytes.data(), pattern.data(), pattern.size());
      body.headers = {{"x-trovel-project-id", project},
                      {"x-trovel-file-name", name},
                      {"x-trovel-position", std::to_string(offset)}};
      std::promise<hx::commands::Reply> answered;
      auto reply = answered.get_future();
      hx::commands::Invocation inv;
      inv.command = "write_trovel_export_file_bytes_at";
      inv.body = std::move(body);
      inv.responder = hx::commands::Responder([&answered](hx::commands::Reply r) { answered.set_value(std::move(r)); });
      router.route(std::move(inv));
      auto result = reply.get();
      if (!result) {
        std::fprintf(stderr, "chunk at %llu failed: %s\n", static_cast<unsigned long long>(offset),
                     result.error().text.c_str());
        return -1;
      }
    }
    return seconds_since(start);
  };
  // The same copy in and write, called on this thread without the command:
  // what is left between the two is the routing and the hop to the pool.
  auto write_direct = [&]() -> double {
    const auto start = Clock::now();
    auto bytes = hx::ChunkBuffers::shared().take(pattern.size());
    for (std::uint64_t offset = 0; offset < kTotal; offset += kChunk) {
      std::memcpy(bytes.data(), pattern.data(), pattern.size());
      if (!hx::trovel::write_export_file_bytes_at(project, name, offset, bytes)) return -1;
    }
    hx::ChunkBuffers::shared().give(std::move(bytes));
    return seconds_since(start);
  };
  auto write_dd = [&]() -> double {
    const auto start = Clock::now();
    const int rc = run(
        {"dd", "if=/dev/zero", "of=" + (dir / "dd.bin").string(), "bs=8M", "count=" + std::to_string(kTotal / kChunk)});
    return rc == 0 ? seconds_since(start) : -1;
  };
  std::vector<double> ours, dd, ratio, direct, routed;
  std::uintmax_t size = 0;
  constexpr int kRounds = 15;
  for (int round = -1; round < kRounds; ++round) {
    std::error_code ec;
    fs::remove(written, ec);
    fs::remove(dir / "dd.bin", ec);
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = write_ours();
      b = write_dd();
    } else {
      b = write_dd();
      a = write_ours();
    }
    if (a < 0) return 1;
    if (round < 0) continue;
    size = fs::file_size(written);
    ours.push_back(a);
    fs::remove(written, ec);
    if (const double c = write_direct(); c > 0) {
      direct.push_back(c);
      routed.push_back(c / a);
    }
    if (b > 0) {
      dd.push_back(b);
      ratio.push_back(b / a);  // our throughput over dd's
    }
  }
  const long rss_after = peak_rss_kib();
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };

  const double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("positioned write: %llu bytes in %llu chunks of %llu MiB, %d interleaved rounds\n",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(kTotal / kChunk),
              static_cast<unsigned long long>(kChunk >> 20), kRounds);
  const auto o = spread(ours);
  std::printf("  through the command: %.3f / %.3f / %.3f s (min / median / max), median %.0f MiB/s\n", o[0], o[1], o[2],
              mib / o[1]);
  if (!dd.empty()) {
    const auto d = spread(dd), r = spread(ratio);
    std::printf("  dd bs=8M, same size:  %.3f / %.3f / %.3f s, median %.0f MiB/s\n", d[0], d[1], d[2], mib / d[1]);
    std::printf("  throughput ours : dd: %.2f / %.2f / %.2f\n", r[0], r[1], r[2]);
  } else {
    std::printf("  dd could not run\n");
  }
  if (!direct.empty()) {
    const auto c = spread(direct), r = spread(routed);
    std::printf("  the same copy and write without the command: %.3f / %.3f / %.3f s; ours : that %.2f / %.2f / %.2f\n",
                c[0], c[1], c[2], r[0], r[1], r[2]);
  }
  std::printf("  peak memory: %.1f MiB before, %.1f MiB after (%.1f MiB above, %.1f chunks)\n", rss_before / 1024.0,
              rss_after / 1024.0, (rss_after - rss_before) / 1024.0,
              (rss_after - rss_before) * 1024.0 / static_cast<double>(kChunk));

  std::error_code ec;
  fs::remove_all(dir, ec);
  hx::Runtime::global().shutdown();
  return size == kTotal ? 0 : 1;
}
