// Downloads a 256 MiB model file from a loopback model server with the model
// cache's verified download (SHA-256 computed while the bytes arrive, size and
// digest checked, one rename into place) and compares it with `curl -o`
// fetching the same file from the same server followed by `sha256sum` of the
// file, checked against the same digest: both sides are whole processes that
// fetch and verify. Interleaved runs; the ratio is taken pair by pair.
// Each download runs in a child process of its own under /usr/bin/time, which
// reports that process's peak resident memory; a 16 MiB download shows that
// the peak does not grow with the file size.
//
//   model_download_bench [folder]     (default: the system's temporary folder)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "infra/model_cache/download.h"
#include "support/model_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 1 << 20;
constexpr std::uint64_t kLarge = 256ull << 20;
constexpr std::uint64_t kSmall = 16ull << 20;
constexpr int kRounds = 5;

class NoEvents final : public hx::platform::EventSink {
 public:
  void emit(std::string_view, const hx::json::Json&) override {}
};

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

ChildRun run_child(const std::vector<std::string>& command, const fs::path& memory_file) {
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", memory_file.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ChildRun out;
  if (rc != 0) return out;
  int status = 0;
  waitpid(pid, &status, 0);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::FILE* f = std::fopen(memory_file.c_str(), "r");
  if (f) {
    if (std::fscanf(f, "%ld", &out.peak_kib) != 1) out.peak_kib = 0;
    std::fclose(f);
  }
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// The child: one verified download, exit status 0 on success.
int fetch_main(char** argv) {
  NoEvents events;
  hx::infra::model_cache::DownloadRequest request{argv[2], argv[3], "/models/bench/model.onnx", std::stoull(argv[4]),
                                                  std::string(argv[5])};
  auto r = hx::infra::model_cache::download_file(events, request);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text.c_str());
    return 1;
  }
  return 0;
}

std::string digest_of_repeats(const std::string& block, std::uint64_t total) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t done = 0; done < total; done += block.size()) EVP_DigestUpdate(ctx, block.data(), block.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--fetch") == 0) return fetch_main(argv);
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path dir = base / fmt::format("halvex-model-download-bench-{}", ::getpid());
  fs::create_directories(dir);

  // The file is a 1 MiB block repeated; the server streams it in 64 KiB writes.
  const std::string block = hx::test::pattern_bytes(kBlock, 77);
  hx::test::ModelServer server;
  for (std::uint64_t size : {kLarge, kSmall}) {
    server.on("/v1/models/bench/" + std::to_string(size),
              [&block, size](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider(
                    size, "application/octet-stream", [&block](size_t offset, size_t, httplib::DataSink& sink) {
                      const std::size_t at = offset % block.size();
                      sink.write(block.data() + at, std::min<std::size_t>(65536, block.size() - at));
                      return true;
                    });
              });
  }
  const std::string large_sha = digest_of_repeats(block, kLarge);
  const std::string small_sha = digest_of_repeats(block, kSmall);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path dest = dir / "model.onnx";
  const fs::path memory = dir / "peak.txt";
  auto url = [&](std::uint64_t size) { return server.base() + "/models/bench/" + std::to_string(size); };

  std::vector<double> ours_mibs, curl_mibs, ratios;
  long ours_peak = 0, curl_peak = 0;
  const double mib = static_cast<double>(kLarge) / (1 << 20);
  for (int round = 0; round < kRounds; ++round) {
    auto ours = run_child({self, "--fetch", url(kLarge), dest.string(), std::to_string(kLarge), large_sha}, memory);
    if (!ours.ok || fs::file_size(dest) != kLarge) {
      std::fprintf(stderr, "verified download failed\n");
      return 1;
    }
    fs::remove(dest);
    // The shell exits 0 only when the digest sha256sum prints is the expected one.
    auto curl = run_child({"sh", "-c",
                           fmt::format("curl -s -f -o '{0}' '{1}' && test \"$(sha256sum '{0}' | cut -d' ' -f1)\" = {2}",
                                       dest.string(), url(kLarge), large_sha)},
                          memory);
    if (!curl.ok || fs::file_size(dest) != kLarge) {
      std::fprintf(stderr, "curl and sha256sum failed\n");
      return 1;
    }
    fs::remove(dest);
    ours_mibs.push_back(mib / ours.seconds);
    curl_mibs.push_back(mib / curl.seconds);
    ratios.push_back(curl.seconds / ours.seconds);
    ours_peak = std::max(ours_peak, ours.peak_kib);
    curl_peak = std::max(curl_peak, curl.peak_kib);
  }
  auto small = run_child({self, "--fetch", url(kSmall), dest.string(), std::to_string(kSmall), small_sha}, memory);
  fs::remove_all(dir);
  if (!small.ok) {
    std::fprintf(stderr, "small verified download failed\n");
    return 1;
  }

  const Stats o = stats(ours_mibs), c = stats(curl_mibs), r = stats(ratios);
  std::printf("256 MiB from a loopback server, %d interleaved runs each\n", kRounds);
  std::printf("  verified download:     %.0f / %.0f / %.0f MiB/s (min / median / max)\n", o.min, o.median, o.max);
  std::printf("  curl -o && sha256sum:  %.0f / %.0f / %.0f MiB/s\n", c.min, c.median, c.max);
  std::printf("  speed ratio per pair:  %.2f / %.2f / %.2f x (goal: median at least 0.90x)\n", r.min, r.median, r.max);
  std::printf("peak memory of the downloading process\n");
  std::printf("  verified download: %ld KiB for 256 MiB, %ld KiB for 16 MiB\n", ours_peak, small.peak_kib);
  std::printf("  curl + sha256sum:  %ld KiB for 256 MiB (the larger of the two)\n", curl_peak);
  return 0;
}
