// The analysis decode stage over 1080p30 and 2160p30 H.264 against
// `ffmpeg -threads N -ss … -t … -i … -f null -` of the same range with the
// same decoder thread count. The stage is the whole decode of an analysis
// (seek, frame-threaded decoder, histograms, scene cuts, samples, scaling,
// rotation, borders) with a sink that lets every sample go at once.
//
// Both sides are whole processes started the same way (fork and exec, no
// shell, standard output read through a pipe): this program runs the stage
// in a fresh copy of itself, `--decode FILE START LENGTH`, so each side pays
// its own start-up. They take turns, A B A B, seven pairs after one warm-up
// pair, and the kernel accounts each one's wall and CPU time (user + system).
// Both must hand over the same frames: the stage's frames in the range must
// be the tool's output frame count, or the bench fails.
//
// Reports min / median / max of the stage's CPU and wall time over the
// tool's, pair by pair (goal at 1080p: CPU close to 1, wall at most 1), and
// the stage's own milliseconds (histogram, scale, copy and rotate, border).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "video/smart_crop/decode/analysis_source.h"

namespace fs = std::filesystem;
using namespace hx::video;
using hx::bench::stats;
using hx::bench::Stats;

namespace {

class DiscardingView : public hx::platform::ScriptEvaluator {
 public:
  hx::Status evaluate(std::string) override { return hx::ok(); }
};

class ReleasingSink : public SampleSink {
 public:
  bool deliver(FrameRef, ObjectFramePermit) override { return true; }
};

// The child: one decode of the range, its figures on one line.
int decode_main(const char* file, double start, double length) {
  auto view = std::make_shared<DiscardingView>();
  NativeJobCancelFlag cancel;
  auto context = new_native_job_context(view, "frontend-bench", "analysis-bench", cancel);
  FramePermitPool permits = make_frame_permit_pool();
  ReleasingSink sink;
  DecodeEndpoints endpoints{sink, permits};
  auto decoded = decode_analysis_range(file, start, start + length, endpoints, cancel, context);
  if (!decoded) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().text.c_str());
    return 1;
  }
  const DecodeStageState& s = decoded->state;
  std::printf("frames=%zu samples=%llu hist=%f scale=%f rotate=%f border=%f\n", s.frame_times.size(),
              static_cast<unsigned long long>(s.samples_enqueued), s.histogram_us / 1000.0, s.sample_scale_us / 1000.0,
              s.copy_rotate_us / 1000.0, s.border_us / 1000.0);
  return 0;
}

// A whole process as the kernel accounts for it, with its standard output.
struct ProcessRun {
  double wall_s = 0;
  double cpu_s = 0;
  std::string out;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Starts `argv` (no shell), reads its standard output to the end and reaps
// it; exits the bench unless the program exits with 0.
ProcessRun run_process(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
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
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage use{};
  if (::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.cpu_s = seconds_of(use.ru_utime) + seconds_of(use.ru_stime);
  return run;
}

// The number after the last `key` in `text`, or -1.
double last_value(const std::string& text, const char* key) {
  const std::size_t at = text.rfind(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + std::strlen(key));
}

void bench(const fs::path& dir, const char* label, int width, int height, double seconds, double start, double length) {
  const std::string file = (dir / (std::string(label) + ".mp4")).string();
  std::printf("== %s: making %.0f s of %dx%d at 30 fps...\n", label, seconds, width, height);
  (void)run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                         ":rate=30:duration=" + std::to_string(seconds),
                     "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", file});
  const unsigned cpus = std::thread::hardware_concurrency();
  const unsigned threads = cpus == 0 ? 4 : std::max(cpus, 2u);  // as the decode stage sets its decoder
  const std::vector<std::string> tool = {"ffmpeg",    "-hide_banner",
                                         "-loglevel", "error",
                                         "-nostdin",  "-nostats",
                                         "-progress", "pipe:1",
                                         "-threads",  std::to_string(threads),
                                         "-ss",       std::to_string(start),
                                         "-t",        std::to_string(length),
                                         "-i",        file,
                                         "-f",        "null",
                                         "-"};
  const std::vector<std::string> stage = {fs::read_symlink("/proc/self/exe").string(), "--decode", file,
                                          std::to_string(start), std::to_string(length)};

  constexpr int kPairs = 7;
  std::vector<double> stage_cpu, tool_cpu, stage_wall, tool_wall, cpu_ratio, wall_ratio;
  std::vector<double> hist_ms, scale_ms, rotate_ms, border_ms;
  double frames = 0, samples = 0;
  for (int pair = -1; pair < kPairs; ++pair) {  // pair -1 warms the caches and is not counted
    const ProcessRun a = run_process(stage);
    const ProcessRun b = run_process(tool);
    const double stage_frames = last_value(a.out, "frames="), tool_frames = last_value(b.out, "frame=");
    if (stage_frames <= 0 || stage_frames != tool_frames) {
      std::fprintf(stderr, "the two sides decoded different frames: stage %.0f, ffmpeg %.0f\n", stage_frames,
                   tool_frames);
      std::exit(1);
    }
    if (pair < 0) continue;
    frames = stage_frames;
    samples = last_value(a.out, "samples=");
    stage_cpu.push_back(a.cpu_s);
    tool_cpu.push_back(b.cpu_s);
    stage_wall.push_back(a.wall_s);
    tool_wall.push_back(b.wall_s);
    cpu_ratio.push_back(a.cpu_s / b.cpu_s);
    wall_ratio.push_back(a.wall_s / b.wall_s);
    hist_ms.push_back(last_value(a.out, "hist="));
    scale_ms.push_back(last_value(a.out, "scale="));
    rotate_ms.push_back(last_value(a.out, "rotate="));
    border_ms.push_back(last_value(a.out, "border="));
  }
  auto line = [](const char* name, const std::vector<double>& v) {
    const Stats s = stats(v);
    std::printf("  %-40s %8.3f / %8.3f / %8.3f\n", name, s.min, s.median, s.max);
  };
  std::printf("  range %.0f s from %.0f s, %u decoder threads, %.0f frames in range (both sides), %.0f samples\n",
              length, start, threads, frames, samples);
  std::printf("  %d pairs, each side a whole process; min / median / max\n", kPairs);
  line("stage CPU s", stage_cpu);
  line("ffmpeg CPU s", tool_cpu);
  line("stage wall s", stage_wall);
  line("ffmpeg wall s", tool_wall);
  line("stage CPU / ffmpeg CPU (pair by pair)", cpu_ratio);
  line("stage wall / ffmpeg wall (pair by pair)", wall_ratio);
  line("stage: histogram ms", hist_ms);
  line("stage: sample scale ms", scale_ms);
  line("stage: copy + rotate ms", rotate_ms);
  line("stage: border ms", border_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--decode")
    return decode_main(argv[2], std::atof(argv[3]), std::atof(argv[4]));
  const fs::path dir = fs::temp_directory_path() / ("halvex-decode-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bench(dir, "1080p30", 1920, 1080, 24, 2, 20);
  bench(dir, "2160p30", 3840, 2160, 8, 2, 5);
  fs::remove_all(dir);
  return 0;
}
