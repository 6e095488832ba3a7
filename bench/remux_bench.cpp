// Stream-copy cut of a 60 s range from a 10-minute 1080p file: our
// remux_segment against the ffmpeg tool's `-ss … -to … -c copy -movflags
// +faststart` of the same range (ours writes faststart too). Both sides run
// as whole processes, so each pays its own start and library loading: ours is
// this program started again as a driver (`remux_bench --remux <in> <start>
// <end> <out>`). Seven alternating rounds; prints the times and the ratio
// (ours / tool) as min / median / max.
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

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--remux") {
    auto r = hx::video::ffmpeg::remux_segment(argv[2], std::atof(argv[3]), std::atof(argv[4]), argv[5]);
    if (!r) std::fprintf(stderr, "remux failed: %s\n", r.error().text.c_str());
    return r ? 0 : 1;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path dir = fs::temp_directory_path() / ("halvex-remux-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ten = (dir / "ten.mp4").string();
  const std::string source = (dir / "source.mp4").string();
  const std::string ours = (dir / "ours.mp4").string();
  const std::string tool = (dir / "tool.mp4").string();
  const std::string quiet = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

  std::printf("making the 10-minute 1080p fixture...\n");
  std::fflush(stdout);
  const double made = seconds_of([&] {
    if (!run(quiet +
             "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 -f lavfi -i "
             "sine=frequency=440:sample_rate=48000:duration=10 -c:v libx264 -preset ultrafast -g 50 "
             "-pix_fmt yuv420p -c:a aac -b:a 128k '" +
             ten + "'") ||
        !run(quiet + "-stream_loop 59 -i '" + ten + "' -c copy '" + source + "'")) {
      std::fprintf(stderr, "could not make the fixture\n");
      std::exit(1);
    }
  });
  std::printf("fixture: %.1f MB in %.1f s\n", static_cast<double>(fs::file_size(source)) / 1e6, made);

  const double start = 240.0, end = 300.0;
  const int rounds = 7;
  std::vector<double> t_ours, t_tool, ratio;
  for (int i = 0; i < rounds; ++i) {
    const double a = seconds_of([&] {
      if (!run("'" + self + "' --remux '" + source + "' 240 300 '" + ours + "'")) {
        std::fprintf(stderr, "our remux failed\n");
        std::exit(1);
      }
    });
    const double b = seconds_of(
        [&] { run(quiet + "-ss 240 -to 300 -i '" + source + "' -c copy -movflags +faststart '" + tool + "'"); });
    t_ours.push_back(a);
    t_tool.push_back(b);
    ratio.push_back(a / b);
  }
  const Spread o = spread(t_ours), t = spread(t_tool), r = spread(ratio);
  std::printf("range %.0f-%.0f s, %d alternating rounds, whole processes on both sides\n", start, end, rounds);
  std::printf("  ours (remux_segment, faststart):   %6.1f / %6.1f / %6.1f ms (min / median / max)  %.1f MB\n",
              o.min * 1e3, o.median * 1e3, o.max * 1e3, static_cast<double>(fs::file_size(ours)) / 1e6);
  std::printf("  ffmpeg -ss -to -c copy +faststart: %6.1f / %6.1f / %6.1f ms  %.1f MB\n", t.min * 1e3, t.median * 1e3,
              t.max * 1e3, static_cast<double>(fs::file_size(tool)) / 1e6);
  std::printf("ratio ours / tool: %.2f / %.2f / %.2f (goal: at most 1.00)\n", r.min, r.median, r.max);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
