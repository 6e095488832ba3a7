// The whole analysis run over 60 s of 1080p30 H.264 with models that cost
// nothing, against the decode stage alone over the same range (a sink that
// lets every sample go), run alternately in one process (goal: the run at
// most 1.3 x the decode-only time). Then one run with models that take
// 40 ms a batch, reporting the peak queue depths (at most 16). First, the
// peak memory of a 30 s and a 600 s range, each run in a child process
// (goal: within 10 % of each other); those two use 640x360 so the 600 s
// file stays quick to make and decode.
//
// The media is made once into `media/` beside this program and reused.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "analysis_bench_support.h"

#include <sys/resource.h>

#include "bench_stats.h"
#include "child_run.h"
#include "support/scrfd_tensors.h"
#include "video/smart_crop/pipeline/analysis_run.h"
#include "vision/movenet.h"
#include "vision/yolox.h"

namespace fs = std::filesystem;
using namespace hx::video;

namespace {

class DiscardingView : public hx::platform::ScriptEvaluator {
 public:
  hx::Status evaluate(std::string) override { return hx::ok(); }
};

class ReleasingSink : public SampleSink {
 public:
  bool deliver(FrameRef, ObjectFramePermit) override { return true; }
};

// Zeroed outputs of the kind's shape after `cost` of waiting.
class CostRunner final : public hx::vision::ModelRunner {
 public:
  CostRunner(hx::vision::VisionModelKind kind, std::chrono::milliseconds cost) : kind_(kind), cost_(cost) {}
  hx::vision::VisionResult<void> run(std::span<const std::int64_t> shape, std::span<const float>,
                                     std::vector<std::vector<float>>& out) override {
    if (cost_.count() > 0) std::this_thread::sleep_for(cost_);  // stands in for the model's time
    // Outputs are made once per batch size and moved in and out after that,
    // so a model of no cost really costs nothing.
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
      case hx::vision::VisionModelKind::Face: out = hx::test::scrfd_outputs(batch); break;
      case hx::vision::VisionModelKind::YoloX:
        out.assign(1, std::vector<float>(std::size_t{batch} * hx::vision::kYoloxFloatsPerImage, 0.0f));
        break;
      case hx::vision::VisionModelKind::Pose:
        out.assign(1, std::vector<float>(hx::vision::kMoveNetOutputValues, 0.0f));
        break;
    }
    return {};
  }
  hx::vision::VisionDevice device() const override { return hx::vision::VisionDevice::Cpu; }

 private:
  hx::vision::VisionModelKind kind_;
  std::chrono::milliseconds cost_;
  std::uint32_t last_batch_ = 0;
  std::map<std::uint32_t, std::vector<std::vector<float>>> made_;
};

struct CostRunners final : ModelRunnerFactory {
  std::chrono::milliseconds cost{0};
  std::unique_ptr<hx::vision::ModelRunner> make(hx::vision::VisionModelKind kind, const fs::path&,
                                                std::optional<fs::path>) override {
    return std::make_unique<CostRunner>(kind, cost);
  }
};

// CPU time of the whole process so far, user and system, in ms.
double cpu_ms() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("halvex-run-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = hx::bench::bench_media("1920x1080", 60, "4M");
  const std::string small_30 = hx::bench::bench_media("640x360", 30, "300k");
  const std::string small_600 = hx::bench::bench_media("640x360", 600, "300k");
  const VisionModelFiles files = vision_model_files(dir);
  fs::create_directories(files.folder);
  for (const fs::path& p : {files.face, files.yolox, files.pose}) std::ofstream(p) << "model";
  {
    std::ofstream labels(files.labels);
    labels << "person\n";
    for (int i = 1; i < 80; ++i) labels << "class" << i << "\n";
  }

  auto view = std::make_shared<DiscardingView>();
  CostRunners runners;
  auto run_once = [&](std::chrono::milliseconds cost, const std::string& path = {}, double end = 60.0) {
    runners.cost = cost;
    AnalysisRunInput in;
    in.end_time = end;
    in.resource_dir = dir;
    in.options.temp_dir = dir;
    in.context = new_native_job_context(view, "frontend-bench", "analysis-bench", in.cancel);
    in.file_path = path.empty() ? file : path;
    in.runners = &runners;
    auto out = run_analysis_pipeline(in);
    if (!out) {
      std::fprintf(stderr, "run failed: %s\n", out.error().text.c_str());
      std::exit(1);
    }
    return std::move(*out);
  };

  // Peak memory: fresh children, the two ranges alternately.
  std::vector<double> peak_30, peak_600, seconds_600;
  for (int round = 0; round < 2; ++round) {
    peak_30.push_back(static_cast<double>(hx::bench::in_child([&] {
                                            run_once(std::chrono::milliseconds(0), small_30, 30.0);
                                            return 0;
                                          }).max_rss_kib) /
                      1024.0);
    const auto long_run = hx::bench::in_child([&] {
      run_once(std::chrono::milliseconds(0), small_600, 600.0);
      return 0;
    });
    peak_600.push_back(static_cast<double>(long_run.max_rss_kib) / 1024.0);
    seconds_600.push_back(long_run.seconds);
  }
  const auto m30 = hx::bench::stats(peak_30), m600 = hx::bench::stats(peak_600);
  std::printf("  peak memory 640x360, 30 s range: MiB min/median/max %.1f / %.1f / %.1f\n", m30.min, m30.median,
              m30.max);
  std::printf("  peak memory 640x360, 600 s range: MiB %.1f / %.1f / %.1f (run %.1f s)\n", m600.min, m600.median,
              m600.max, hx::bench::stats(seconds_600).median);
  std::printf("  600 s / 30 s peak: %.3f (goal within 10 %%)\n", m600.median / m30.median);
  std::fflush(stdout);

  std::vector<double> decode_only, whole, ratio, decode_cpu, whole_cpu;
  std::uint64_t samples = 0;
  for (int round = 0; round < 9; ++round) {
    NativeJobCancelFlag cancel;
    auto context = new_native_job_context(view, "frontend-bench", "analysis-bench", cancel);
    FramePermitPool permits = make_frame_permit_pool();
    ReleasingSink sink;
    DecodeEndpoints endpoints{sink, permits};
    double c0 = cpu_ms();
    auto t0 = hx::bench::Clock::now();
    auto decoded = decode_analysis_range(file, 0.0, 60.0, endpoints, cancel, context);
    decode_only.push_back(hx::bench::ms_since(t0));
    decode_cpu.push_back(cpu_ms() - c0);
    if (!decoded) return 1;
    c0 = cpu_ms();
    t0 = hx::bench::Clock::now();
    const AnalysisRunOutcome out = run_once(std::chrono::milliseconds(0));
    whole.push_back(hx::bench::ms_since(t0));
    whole_cpu.push_back(cpu_ms() - c0);
    samples = out.finalized.subject_samples;
    ratio.push_back(whole.back() / decode_only.back());
  }
  const auto d = hx::bench::stats(decode_only), w = hx::bench::stats(whole), r = hx::bench::stats(ratio);
  std::printf("  %llu samples; decode only ms min/median/max %.0f / %.0f / %.0f\n",
              static_cast<unsigned long long>(samples), d.min, d.median, d.max);
  std::printf("  whole run (zero-cost models) ms %.0f / %.0f / %.0f -> %.1f samples/s (median)\n", w.min, w.median,
              w.max, static_cast<double>(samples) * 1000.0 / w.median);
  std::printf("  CPU time ms (median): decode only %.0f, whole run %.0f\n", hx::bench::stats(decode_cpu).median,
              hx::bench::stats(whole_cpu).median);
  std::printf("  run / decode-only: %.2f / %.2f / %.2f (goal <= 1.3)\n", r.min, r.median, r.max);

  const auto t0 = hx::bench::Clock::now();
  const AnalysisRunOutcome slow = run_once(std::chrono::milliseconds(40));
  std::printf(
      "  40 ms a batch: %.0f ms, peak face queue %llu, peak object queue %llu (limit 16), peak permits in flight %llu "
      "(limit 24), %zu back at the end\n",
      hx::bench::ms_since(t0), static_cast<unsigned long long>(slow.decoded.state.peak_face_queue),
      static_cast<unsigned long long>(slow.decoded.state.peak_object_queue),
      static_cast<unsigned long long>(slow.decoded.state.peak_permits_in_flight), slow.permits_back);
  fs::remove_all(dir);
  return 0;
}
