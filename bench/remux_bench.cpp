// Stream-copy cut of a 60 s range from a 10-minute 1080p file: our
// remux_segment against the ffmpeg tool's `-ss … -to … -c copy` of the same
// range, run alternately in one process. Prints the median times and ratios.
//
// The fixture is made at run time: 10 s of 1080p (x264 ultrafast, a key
// frame every 2 s, AAC audio) looped 60 times by stream copy.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "video/ffmpeg/frames.h"

namespace fs = std::filesystem;

namespace {

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("halvex-remux-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ten = (dir / "ten.mp4").string();
  const std::string source = (dir / "source.mp4").string();
  const std::string ours = (dir / "ours.mp4").string();
  const std::string tool = (dir / "tool.mp4").string();
  const std::string tool_fs = (dir / "tool_faststart.mp4").string();
  const std::string quiet = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

  std::printf("making the 10-minute 1080p fixture...\n");
  std::fflush(stdout);
  const double made = seconds_of([&] {
    if (!run(quiet + "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 -f lavfi -i "
                     "sine=frequency=440:sample_rate=48000:duration=10 -c:v libx264 -preset ultrafast -g 50 "
                     "-pix_fmt yuv420p -c:a aac -b:a 128k '" + ten + "'") ||
        !run(quiet + "-stream_loop 59 -i '" + ten + "' -c copy '" + source + "'")) {
      std::fprintf(stderr, "could not make the fixture\n");
      std::exit(1);
    }
  });
  std::printf("fixture: %.1f MB in %.1f s\n", static_cast<double>(fs::file_size(source)) / 1e6, made);

  const double start = 240.0, end = 300.0;
  const int rounds = 7;
  std::vector<double> t_ours, t_tool, t_tool_fs;
  for (int i = 0; i < rounds; ++i) {
    t_ours.push_back(seconds_of([&] {
      if (auto r = hx::video::ffmpeg::remux_segment(source, start, end, ours); !r) {
        std::fprintf(stderr, "remux failed: %s\n", r.error().text.c_str());
        std::exit(1);
      }
    }));
    t_tool.push_back(seconds_of([&] {
      run(quiet + "-ss 240 -to 300 -i '" + source + "' -c copy '" + tool + "'");
    }));
    t_tool_fs.push_back(seconds_of([&] {
      run(quiet + "-ss 240 -to 300 -i '" + source + "' -c copy -movflags +faststart '" + tool_fs + "'");
    }));
  }

  const double ours_s = median(t_ours), tool_s = median(t_tool), tool_fs_s = median(t_tool_fs);
  std::printf("range %.0f-%.0f s, median of %d runs\n", start, end, rounds);
  std::printf("  remux_segment (faststart):            %7.1f ms  %.1f MB\n", ours_s * 1e3,
              static_cast<double>(fs::file_size(ours)) / 1e6);
  std::printf("  ffmpeg -ss -to -c copy:               %7.1f ms  %.1f MB\n", tool_s * 1e3,
              static_cast<double>(fs::file_size(tool)) / 1e6);
  std::printf("  ffmpeg -ss -to -c copy +faststart:    %7.1f ms  %.1f MB\n", tool_fs_s * 1e3,
              static_cast<double>(fs::file_size(tool_fs)) / 1e6);
  std::printf("ratio ours / ffmpeg:            %.2f (goal: at most 1.00)\n", ours_s / tool_s);
  std::printf("ratio ours / ffmpeg +faststart: %.2f\n", ours_s / tool_fs_s);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
