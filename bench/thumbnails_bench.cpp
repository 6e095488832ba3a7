// Times a studio thumbnail pack of a 2-minute 720p video (made with the
// ffmpeg tool at the start) against the ffmpeg tool making the same thing
// from the same file: one JPEG per second at 120 pixels high, scaled with the
// same fast bilinear filter, full-range 4:4:4, at the fixed quantiser whose
// tables come nearest the pack's quality 70 (-q:v 8, about 72 by the usual
// estimate, where -q:v 4 would be about 86), and as many pictures (the pack
// has one for every whole second from 0 to the end, so the tool's input is
// padded by a clone of the last frame for one second). Both sides decode with
// FFmpeg's automatic thread count and are whole processes (the pack runs in a
// child of this program, `--pack FOLDER`). Five alternating rounds; prints
// the ratio (tool time / pack time) pair by pair as min / median / max, the
// peak memory of both processes, and times resize_rgb from 1920 × 1080 to
// 640 × 640.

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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "video/ffmpeg/studio_thumbnails.h"
#include "video/image/resize.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

struct ProcessRun {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

// Runs a program as a process of its own: its wall time and peak memory.
ProcessRun run_process(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds_since(start), usage.ru_maxrss};
}

// The child: one pack of FOLDER/source.mp4; prints its count.
int pack_main(const char* folder) {
  av_log_set_level(AV_LOG_QUIET);
  auto pack = hx::video::ffmpeg::generate_studio_thumbnails(folder, "source.mp4", true, nullptr, "bench");
  if (!pack) {
    std::fprintf(stderr, "pack failed: %s\n", pack.error().text.c_str());
    return 1;
  }
  std::FILE* out = std::fopen((fs::path(folder) / "count.txt").c_str(), "w");
  if (!out) return 1;
  std::fprintf(out, "%llu\n", static_cast<unsigned long long>(pack->count));
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pack") return pack_main(argv[2]);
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
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> tool_times, pack_times, ratios;
  std::size_t cli_files = 0;
  unsigned long long pack_count = 0;
  long tool_peak = 0, pack_peak = 0;
  for (int round = 0; round < 5; ++round) {
    std::error_code ec;
    fs::remove_all(cli_out, ec);
    fs::create_directories(cli_out);
    const ProcessRun tool =
        run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-threads", "0", "-i", video.string(), "-vf",
                     "tpad=stop_mode=clone:stop_duration=1,fps=1,scale=-1:120:flags=fast_bilinear:"
                     "out_range=full,format=yuvj444p",
                     "-q:v", "8", (cli_out / "%05d.jpg").string()});
    if (!tool.ok) {
      std::fprintf(stderr, "the ffmpeg tool failed\n");
      return 1;
    }
    cli_files = 0;
    for (auto it = fs::directory_iterator(cli_out); it != fs::directory_iterator(); ++it) ++cli_files;

    const ProcessRun pack = run_process({self, "--pack", data.string()});
    std::FILE* count = std::fopen((data / "count.txt").c_str(), "r");
    const bool counted = count && std::fscanf(count, "%llu", &pack_count) == 1;
    if (count) std::fclose(count);
    if (!pack.ok || !counted) {
      std::fprintf(stderr, "the pack failed\n");
      return 1;
    }
    if (pack_count != cli_files) {
      std::fprintf(stderr, "the pack has %llu pictures, the tool made %zu\n", pack_count, cli_files);
      return 1;
    }
    tool_peak = std::max(tool_peak, tool.peak_kib);
    pack_peak = std::max(pack_peak, pack.peak_kib);
    tool_times.push_back(tool.seconds);
    pack_times.push_back(pack.seconds);
    ratios.push_back(tool.seconds / pack.seconds);
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  const auto t = spread(tool_times), p = spread(pack_times), r = spread(ratios);
  std::printf("thumbnail pack process: %llu thumbnails in %.2f / %.2f / %.2f s (min / median / max)\n", pack_count,
              p[0], p[1], p[2]);
  std::printf("ffmpeg tool, same pictures: %zu JPEGs in %.2f / %.2f / %.2f s\n", cli_files, t[0], t[1], t[2]);
  std::printf("ratio per pair (tool time / pack time): %.2f / %.2f / %.2f (above 1: the pack is faster)\n", r[0], r[1],
              r[2]);
  std::printf("peak memory: pack process %.1f MB, ffmpeg tool %.1f MB (goal: pack under 100 MB)\n", pack_peak / 1024.0,
              tool_peak / 1024.0);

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
