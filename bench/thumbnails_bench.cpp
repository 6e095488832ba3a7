// Times a studio thumbnail pack of a 2-minute 720p video (made with the
// ffmpeg tool at the start) against the ffmpeg tool making the same thing
// from the same file: one JPEG per second at 120 pixels high, full-range
// 4:4:4, at a fixed quality near the pack's 70, and as many pictures (the
// pack has one for every whole second from 0 to the end, so the tool's input
// is padded by a clone of the last frame for one second). Both sides decode
// with FFmpeg's automatic thread count. Three alternating rounds; prints the
// ratio (tool time / pack time) as min / median / max, the peak memory
// growth of the pack, and times resize_rgb from 1920 × 1080 to 640 × 640.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

extern "C" {
#include <libavutil/log.h>
}

#include "video/ffmpeg/studio_thumbnails.h"
#include "video/image/resize.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Runs a shell command line; true when it exits with 0.
bool run(const std::string& line) { return std::system(line.c_str()) == 0; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "halvex-thumbnails-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
  av_log_set_level(AV_LOG_QUIET);
  TempFolder dir;
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  const fs::path video = data / "source.mp4";

  std::printf("making a 2-minute 1280x720 30 fps H.264 fixture...\n");
  auto start = Clock::now();
  if (!run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 120 "
           "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p " +
           quoted(video))) {
    std::fprintf(stderr, "ffmpeg could not make the fixture\n");
    return 1;
  }
  std::printf("fixture: %.1f MB in %.1f s\n", static_cast<double>(fs::file_size(video)) / 1e6, seconds_since(start));

  // Warm the file cache for both contenders.
  {
    std::ifstream in(video, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), buf.size())) {}
  }

  const fs::path cli_out = dir.path / "cli";
  std::vector<double> tool_times, pack_times, ratios;
  std::size_t cli_files = 0;
  std::uint64_t pack_count = 0;
  double peak_growth_mb = 0;
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    fs::remove_all(cli_out, ec);
    fs::create_directories(cli_out);
    start = Clock::now();
    const bool cli_ok = run("ffmpeg -hide_banner -loglevel error -y -threads 0 -i " + quoted(video) +
                            " -vf tpad=stop_mode=clone:stop_duration=1,fps=1,scale=-1:120:out_range=full,"
                            "format=yuvj444p -q:v 4 " +
                            quoted(cli_out / "%05d.jpg"));
    const double cli_s = seconds_since(start);
    if (!cli_ok) {
      std::fprintf(stderr, "the ffmpeg tool failed\n");
      return 1;
    }
    cli_files = 0;
    for (auto it = fs::directory_iterator(cli_out); it != fs::directory_iterator(); ++it) ++cli_files;

    const long rss_before = status_kb("VmRSS");
    reset_peak();
    start = Clock::now();
    auto pack = hx::video::ffmpeg::generate_studio_thumbnails(data, "source.mp4", true, nullptr, "bench");
    const double pack_s = seconds_since(start);
    const long peak = status_kb("VmHWM");
    if (!pack) {
      std::fprintf(stderr, "pack failed: %s\n", pack.error().text.c_str());
      return 1;
    }
    pack_count = pack->count;
    peak_growth_mb = std::max(peak_growth_mb, static_cast<double>(peak - rss_before) / 1024.0);
    tool_times.push_back(cli_s);
    pack_times.push_back(pack_s);
    ratios.push_back(cli_s / pack_s);
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  const auto t = spread(tool_times), p = spread(pack_times), r = spread(ratios);
  std::printf("thumbnail pack: %llu thumbnails in %.2f / %.2f / %.2f s (min / median / max)\n",
              static_cast<unsigned long long>(pack_count), p[0], p[1], p[2]);
  std::printf("ffmpeg tool, same pictures: %zu JPEGs in %.2f / %.2f / %.2f s\n", cli_files, t[0], t[1], t[2]);
  std::printf("ratio (tool time / pack time): %.2f / %.2f / %.2f (above 1: the pack is faster)\n", r[0], r[1], r[2]);
  std::printf("peak resident growth during a pack: %.1f MB (goal under 100 MB)\n", peak_growth_mb);

  // resize_rgb, 1920 × 1080 → 640 × 640.
  std::vector<std::uint8_t> src(1920 * 1080 * 3);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  std::vector<std::uint8_t> dst(640 * 640 * 3);
  (void)hx::video::resize_rgb(src, 1920, 1080, 640, 640, dst);
  constexpr int kFrames = 200;
  start = Clock::now();
  for (int i = 0; i < kFrames; ++i) (void)hx::video::resize_rgb(src, 1920, 1080, 640, 640, dst);
  const double per_frame_ms = seconds_since(start) * 1000.0 / kFrames;
  std::printf("resize_rgb 1920x1080 -> 640x640: %.2f ms per frame (%d frames)\n", per_frame_ms, kFrames);
  return 0;
}
