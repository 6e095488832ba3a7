#pragma once
// Shared parts of the analysis benchmarks that run whole analyses in child
// processes: media made once beside the program, models that cost nothing,
// the resource folder they need, and a child run measured by the kernel
// (CPU, wall time, peak memory).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "process_pairs.h"
#include "support/scrfd_tensors.h"
#include "video/smart_crop/pipeline/analysis_run.h"
#include "vision/movenet.h"
#include "vision/yolox.h"

namespace hx::bench {

namespace fs = std::filesystem;

class DiscardingView : public platform::ScriptEvaluator {
 public:
  Status evaluate(std::string) override { return ok(); }
};

// Keeps every message the run sends to the page, in order.
class RecordingView : public platform::ScriptEvaluator {
 public:
  Status evaluate(std::string script) override {
    scripts.push_back(std::move(script));
    return ok();
  }
  std::vector<std::string> scripts;
};

class ReleasingSink : public video::SampleSink {
 public:
  bool deliver(video::FrameRef, video::ObjectFramePermit) override { return true; }
};

// Zeroed outputs of the kind's shape, made once per batch size and moved in
// and out after that, so that the models really cost nothing.
class ZeroCostRunner final : public vision::ModelRunner {
 public:
  explicit ZeroCostRunner(vision::VisionModelKind kind) : kind_(kind) {}
  vision::VisionResult<void> run(std::span<const std::int64_t> shape, std::span<const float>,
                                 std::vector<std::vector<float>>& out) override {
    const auto batch = static_cast<std::uint32_t>(shape[0]);
    if (batch == last_batch_ && !out.empty()) return {};
    if (last_batch_ != 0 && !out.empty()) made_[last_batch_] = std::move(out);
    last_batch_ = batch;
    if (auto kept = made_.find(batch); kept != made_.end()) {
      out = std::move(kept->second);
      made_.erase(kept);
      return {};
    }
    switch (kind_) {
      case vision::VisionModelKind::Face: out = test::scrfd_outputs(batch); break;
      // Made in place: a temporary would be copied.
      case vision::VisionModelKind::YoloX:
        out.clear();
        out.emplace_back(std::size_t{batch} * vision::kYoloxFloatsPerImage, 0.0f);
        break;
      case vision::VisionModelKind::Pose:
        out.clear();
        out.emplace_back(vision::kMoveNetOutputValues, 0.0f);
        break;
    }
    return {};
  }
  vision::VisionDevice device() const override { return vision::VisionDevice::Cpu; }

 private:
  vision::VisionModelKind kind_;
  std::uint32_t last_batch_ = 0;
  std::map<std::uint32_t, std::vector<std::vector<float>>> made_;
};

struct ZeroCostRunners final : video::ModelRunnerFactory {
  std::unique_ptr<vision::ModelRunner> make(vision::VisionModelKind kind, const fs::path&,
                                            std::optional<fs::path>) override {
    return std::make_unique<ZeroCostRunner>(kind);
  }
};

// `media/<name>` beside this program, made by the ffmpeg tool's `inputs`
// (filter and encoder arguments before the output) when missing; `what`
// is printed while it is made.
inline std::string made_media(const std::string& name, const std::string& what, const std::string& inputs) {
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path() / "media";
  fs::create_directories(folder);
  const fs::path file = folder / name;
  if (fs::exists(file)) return file.string();
  std::printf("== making %s...\n", what.c_str());
  std::fflush(stdout);
  const fs::path part = file.string() + ".part-" + std::to_string(::getpid()) + ".mp4";
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -y " + inputs + " -pix_fmt yuv420p '" + part.string() + "'";
  if (std::system(command.c_str()) != 0) std::exit(1);
  fs::rename(part, file);
  return file.string();
}

// A test picture of `size` at 30 fps for `seconds`.
inline std::string bench_media(const std::string& size, int seconds, const char* bitrate) {
  return made_media("testsrc2-" + size + "-" + std::to_string(seconds) + "s.mp4",
                    std::to_string(seconds) + " s of " + size + " at 30 fps",
                    "-f lavfi -i testsrc2=size=" + size + ":rate=30:duration=" + std::to_string(seconds) +
                        " -c:v libx264 -preset ultrafast -g 60 -b:v " + bitrate);
}

// Footage of `size` at 30 fps for `seconds`: scenes of four seconds taking
// turns between three moving sources (a test picture, a cellular automaton,
// the game of life), each with grain that changes every frame, so every
// four seconds is a hard cut and no two frames are alike.
inline std::string grain_media(const std::string& size, int seconds) {
  const char* scenes[] = {"testsrc2=size=", "cellauto=rule=110:size=", "life=mold=10:ratio=0.2:size="};
  std::string graph;
  const int count = (seconds + 3) / 4;
  for (int i = 0; i < count; ++i) {
    graph += std::string(scenes[i % 3]) + size + ":rate=30,trim=duration=4,setpts=PTS-STARTPTS,format=yuv420p," +
             "noise=alls=18:allf=t+u[s" + std::to_string(i) + "];";
  }
  for (int i = 0; i < count; ++i) graph += "[s" + std::to_string(i) + "]";
  graph += "concat=n=" + std::to_string(count) + ":v=1:a=0,trim=duration=" + std::to_string(seconds) + "[v]";
  return made_media("grain-cuts-" + size + "-" + std::to_string(seconds) + "s.mp4",
                    std::to_string(seconds) + " s of " + size + " with grain and cuts at 30 fps",
                    "-filter_complex '" + graph + "' -map '[v]' -c:v libx264 -preset ultrafast -g 60 -b:v 8M");
}

// Stand-in model files and 80 labels below `dir`, as setup wants them.
inline void write_stand_in_models(const fs::path& dir) {
  const video::VisionModelFiles files = video::vision_model_files(dir);
  fs::create_directories(files.folder);
  for (const fs::path& p : {files.face, files.yolox, files.pose}) std::ofstream(p) << "model";
  std::ofstream labels(files.labels);
  labels << "person\n";
  for (int i = 1; i < 80; ++i) labels << "class" << i << "\n";
}

// One analysis of [0, end) of `file` with models of no cost; exits the
// process when it fails.
// `view` gets the page messages (discarded when null).
inline video::AnalysisRunOutcome zero_cost_run(const std::string& file, double end, const fs::path& dir,
                                               std::shared_ptr<platform::ScriptEvaluator> view = nullptr) {
  static ZeroCostRunners runners;
  if (!view) view = std::make_shared<DiscardingView>();
  video::AnalysisRunInput in;
  in.end_time = end;
  in.resource_dir = dir;
  in.options.temp_dir = dir;
  in.context = video::new_native_job_context(view, "frontend-bench", "analysis-bench", in.cancel);
  in.file_path = file;
  in.runners = &runners;
  auto out = video::run_analysis_pipeline(in);
  if (!out) {
    std::fprintf(stderr, "run failed: %s\n", out.error().text.c_str());
    std::exit(1);
  }
  return std::move(*out);
}

// The decode stage alone over [0, end) of `file`, every sample let go at once.
inline video::DecodedRange decode_only(const std::string& file, double end) {
  auto view = std::make_shared<DiscardingView>();
  video::NativeJobCancelFlag cancel;
  auto context = video::new_native_job_context(view, "frontend-bench", "analysis-bench", cancel);
  video::FramePermitPool permits = video::make_frame_permit_pool();
  ReleasingSink sink;
  video::DecodeEndpoints endpoints{sink, permits};
  auto decoded = video::decode_analysis_range(file, 0.0, end, endpoints, cancel, context);
  if (!decoded) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().text.c_str());
    std::exit(1);
  }
  return std::move(*decoded);
}

// A whole child process as the kernel accounts for it.
struct ChildUse {
  double wall_s = 0;
  double cpu_s = 0;  // user + system
  long max_rss_kib = 0;
};

inline ChildUse wait_child(pid_t pid, std::chrono::steady_clock::time_point started) {
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
          seconds_of(use.ru_utime) + seconds_of(use.ru_stime), use.ru_maxrss};
}

// `body` in a forked child; its exit status must be 0.
template <class F>
ChildUse child_use(F&& body) {
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return wait_child(pid, t0);
}

}  // namespace hx::bench
