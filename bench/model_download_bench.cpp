// Downloads a 256 MiB model file from a loopback model server with the model
// cache's verified download (SHA-256 computed while the bytes arrive, size and
// digest checked, one rename into place) and compares it with `curl -o`
// fetching the same file from the same server followed by `sha256sum` of the
// file, checked against the same digest: both sides are whole exec'd
// processes that fetch and verify (ours is this program, `--fetch URL DEST
// SIZE SHA256`; the anchor is `sh -c 'curl … && test "$(sha256sum …)" = …'`),
// and after each the file is checked to be there with every byte. The server
// runs in this process and serves both sides alike, so its cost is in
// neither. One warm-up pair, five pairs, the side going first alternating;
// ours / anchor as min / median / max of CPU (the whole process tree, from
// wait4) and wall time, then the peak memory of both and of ours on a 16 MiB
// download, which shows that the peak does not grow with the file size.
//
//   model_download_bench [folder]     (default: the system's temporary folder)

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "infra/model_cache/download.h"
#include "process_pairs.h"
#include "support/model_server.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 1 << 20;
constexpr std::uint64_t kLarge = 256ull << 20;
constexpr std::uint64_t kSmall = 16ull << 20;

class NoEvents final : public hx::platform::EventSink {
 public:
  void emit(std::string_view, const hx::json::Json&) override {}
};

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
  auto url = [&](std::uint64_t size) { return server.base() + "/models/bench/" + std::to_string(size); };

  long ours_peak = 0, curl_peak = 0;
  auto fetched = [&](const char* side) {
    std::error_code ec;
    if (fs::file_size(dest, ec) != kLarge) {
      std::fprintf(stderr, "%s: the file is not there in full\n", side);
      std::exit(1);
    }
    fs::remove(dest);
  };
  const hx::bench::PairSeries s = hx::bench::alternate_pairs(
      5,
      [&] {
        const auto r =
            hx::bench::run_process({self, "--fetch", url(kLarge), dest.string(), std::to_string(kLarge), large_sha});
        fetched("verified download");
        ours_peak = std::max(ours_peak, r.max_rss_kib);
        return hx::bench::cost_of(r);
      },
      [&] {
        // The shell exits 0 only when the digest sha256sum prints is the expected one.
        const auto r = hx::bench::run_process(
            {"sh", "-c",
             fmt::format("curl -s -f -o '{0}' '{1}' && test \"$(sha256sum '{0}' | cut -d' ' -f1)\" = {2}",
                         dest.string(), url(kLarge), large_sha)});
        fetched("curl and sha256sum");
        curl_peak = std::max(curl_peak, r.max_rss_kib);
        return hx::bench::cost_of(r);
      });
  const auto small =
      hx::bench::run_process({self, "--fetch", url(kSmall), dest.string(), std::to_string(kSmall), small_sha});
  fs::remove_all(dir);

  hx::bench::report_pairs("verified download of 256 MiB from a loopback server (goal wall <= 1.11)",
                          "curl -o FILE && sha256sum FILE, checked against the same digest", s);
  const double mib = static_cast<double>(kLarge) / (1 << 20);
  std::printf("    median rate: ours %.0f MiB/s, anchor %.0f MiB/s\n", mib / hx::bench::stats(s.ours_wall).median,
              mib / hx::bench::stats(s.anchor_wall).median);
  std::printf(
      "    peak memory: ours %ld KiB for 256 MiB, %ld KiB for 16 MiB; curl and sha256sum %ld KiB (the larger)\n",
      ours_peak, small.max_rss_kib, curl_peak);
  return 0;
}
