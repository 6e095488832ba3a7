// Whole analysis runs on ffmpeg-made files with scripted models: the phases
// and chunks the page sees, the end of every thread and spool folder after a
// failure, and cancellation.
#include "video/smart_crop/pipeline/analysis_run.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/recording_view.h"
#include "support/scrfd_tensors.h"
#include "support/test_support.h"
#include "vision/movenet.h"
#include "vision/yolox.h"

namespace hx::video {
namespace {
namespace fs = std::filesystem;

// Answers every batch with zeroed outputs of its kind and input size; the
// face model finds one face in every image. `on_call` runs before each answer.
class ScriptedRunner final : public vision::ModelRunner {
 public:
  ScriptedRunner(vision::VisionModelKind kind, std::function<void()> on_call)
      : kind_(kind), on_call_(std::move(on_call)) {}
  vision::VisionResult<void> run(std::span<const std::int64_t> shape, std::span<const float>,
                                 std::vector<std::vector<float>>& out) override {
    if (on_call_) on_call_();
    const auto batch = static_cast<std::uint32_t>(shape[0]);
    const auto side = static_cast<std::uint32_t>(shape[2]);
    switch (kind_) {
      case vision::VisionModelKind::Face: {
        const std::size_t w = side / 8;                                    // the stride-8 grid
        if (out.size() == 9 && out[0].size() == batch * 2 * w * w) break;  // this batch's answer
        out = test::scrfd_outputs(batch, side);
        for (std::uint32_t b = 0; b < batch; ++b) {
          const std::size_t i = ((w / 8 * w + w / 4) * batch + b) * 2;
          out[0][i] = 0.9f;
          for (int k = 0; k < 4; ++k) out[3][4 * i + k] = 2;
        }
        break;
      }
      case vision::VisionModelKind::YoloX: {
        const std::size_t values = batch * vision::yolox_row_count(side) * vision::kYoloxValuesPerRow;
        if (out.size() == 1 && out[0].size() == values) break;
        out.assign(1, std::vector<float>(values, 0.0f));
        break;
      }
      case vision::VisionModelKind::Pose: out.assign(1, std::vector<float>(vision::kMoveNetOutputValues, 0.0f)); break;
    }
    return {};
  }
  vision::VisionDevice device() const override { return vision::VisionDevice::Cpu; }

 private:
  vision::VisionModelKind kind_;
  std::function<void()> on_call_;
};

struct ScriptedRunners final : ModelRunnerFactory {
  std::function<void()> on_face_call;
  // When set, every model call first waits a random 0 to `max_delay`, drawn
  // from a generator of its own seeded from `delay_seed`.
  std::chrono::microseconds max_delay{0};
  std::uint64_t delay_seed = 0;

  std::unique_ptr<vision::ModelRunner> make(vision::VisionModelKind kind, const fs::path&,
                                            std::optional<fs::path>) override {
    std::function<void()> call = kind == vision::VisionModelKind::Face ? on_face_call : nullptr;
    if (max_delay.count() > 0)
      call = [rng = std::mt19937_64(delay_seed * 3 + static_cast<std::uint64_t>(kind)),
              max = max_delay.count()]() mutable {
        const auto us = std::uniform_int_distribution<std::int64_t>(-max, max)(rng);  // half the calls take no time
        if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));       // the model's time
      };
    return std::make_unique<ScriptedRunner>(kind, std::move(call));
  }
};

// Samples of a small grey picture handed to the pipeline as the decode stage
// does (a frame permit taken for each), without a file.
RangeDecoder scripted_samples(std::uint64_t count, std::uint32_t width, std::uint32_t height) {
  return [=](DecodeEndpoints& endpoints) -> std::expected<DecodedRange, VisionError> {
    DecodedRange decoded;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!endpoints.permits.receiver.recv()) break;
      auto job = std::make_shared<FrameJob>();
      job->pixels.assign(std::size_t{width} * height * 3, 128);
      job->index = i;
      job->time = 0.2 * static_cast<double>(i);
      job->width = job->display_width = width;
      job->height = job->display_height = height;
      job->face_bucket = i % 3 == 0;
      job->scene_cut = i == 4;
      if (!endpoints.sink.deliver(std::move(job), ObjectFramePermit(endpoints.permits.sender))) break;
      ++decoded.state.samples_enqueued;
    }
    return decoded;
  };
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it is down to `expected`, or as it is after 5 s. A
// thread that was just joined can still be listed for a moment while the
// kernel reaps it, and nothing signals its removal, so this polls.
std::size_t threads_after_joins(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t n = thread_count();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    n = thread_count();
  }
  return n;
}

// Ends the process when a run has not finished within `bound` of its start,
// so a deadlock fails the test (with the run and seed printed) instead of
// hanging it.
class RunWatchdog {
 public:
  RunWatchdog(std::chrono::seconds bound, std::uint64_t seed)
      : bound_(bound), seed_(seed), thread_([this] { watch(); }) {}
  ~RunWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  void starting(int run) {
    {
      std::lock_guard lock(mutex_);
      run_ = run;
    }
    changed_.notify_one();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const int run = run_;
      if (!changed_.wait_for(lock, bound_, [&] { return done_ || run_ != run; })) {
        std::fprintf(stderr, "run %d did not end within %lld s (HALVEX_STRESS_SEED=%llu)\n", run,
                     static_cast<long long>(bound_.count()), static_cast<unsigned long long>(seed_));
        std::abort();
      }
    }
  }

  std::chrono::seconds bound_;
  std::uint64_t seed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int run_ = -1;
  bool done_ = false;
  std::thread thread_;
};

class AnalysisRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The thread sanitizer starts a thread of its own with the process's
    // first thread; start one here so every baseline count already has it.
    std::thread([] {}).join();
    media_ = new test::TempDir();
    auto ffmpeg = [](std::vector<std::string> args) {
      std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto r = test::run_command(argv);
      ASSERT_EQ(r.exit_code, 0) << r.output;
    };
    ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x90:r=10:d=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
            (*media_ / "clip.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1", (*media_ / "audio.m4a").string()});
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    const VisionModelFiles files = vision_model_files(resources_.path());
    fs::create_directories(files.folder);
    for (const fs::path& p : {files.face, files.yolox, files.pose}) std::ofstream(p) << "model";
    std::ofstream labels(files.labels);
    labels << "person\n";
    for (int i = 1; i < 80; ++i) labels << "class" << i << "\n";
  }

  AnalysisRunInput input(const std::string& file, double end = 3.0) {
    AnalysisRunInput in;
    in.start_time = 0.0;
    in.end_time = end;
    in.resource_dir = resources_.path();
    in.cancel = flag_;
    in.options.temp_dir = temp_.path();
    in.context = new_native_job_context(view_, "frontend", "analysis-1", flag_);
    in.file_path = (*media_ / file).string();
    in.runners = &runners_;
    return in;
  }

  std::vector<json::Json> payloads() { return test::job_payloads(*view_); }

  bool spool_folder_left() {
    const fs::path root = temp_.path() / kSpoolRootName;
    return fs::exists(root) && !fs::is_empty(root);
  }

  static test::TempDir* media_;
  test::TempDir resources_, temp_;
  std::shared_ptr<test::RecordingView> view_ = std::make_shared<test::RecordingView>();
  NativeJobCancelFlag flag_;
  ScriptedRunners runners_;
};
test::TempDir* AnalysisRun::media_ = nullptr;

TEST_F(AnalysisRun, PhasesInOrderAndEverySampleOnce) {
  auto out = run_analysis_pipeline(input("clip.mp4"));
  ASSERT_TRUE(out) << out.error().text;
  const std::uint64_t n = out->decoded.state.samples_enqueued;
  EXPECT_EQ(n, 15u);  // every 0.2 s of 3 s
  EXPECT_EQ(out->finalized.subject_samples, n);

  const auto sent = payloads();
  const std::vector<std::string> order{"initializing", "decoding", "draining", "inferencing"};
  std::size_t at = 0, samples = 0;
  double last_time = -1;
  for (const auto& p : sent) {
    const std::string phase = p["phase"].get<std::string>();
    while (at < order.size() && order[at] != phase) ++at;
    ASSERT_LT(at, order.size()) << "phase " << phase << " out of order";
    if (phase == "inferencing")
      for (const auto& s : p["subjectSamples"]) {
        EXPECT_GT(s["time"].get<double>(), last_time);
        last_time = s["time"].get<double>();
        ++samples;
      }
  }
  EXPECT_EQ(sent.front()["phase"], "initializing");
  EXPECT_EQ(sent.back()["phase"], "inferencing");
  EXPECT_EQ(samples, n);
  EXPECT_FALSE(spool_folder_left());
}

TEST_F(AnalysisRun, AFailureAfterSetupEndsEveryThreadAndRemovesTheSpool) {
  const std::size_t baseline = thread_count();
  auto out = run_analysis_pipeline(input("audio.m4a"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "No video stream");
  EXPECT_EQ(std::string_view(out.error().code), "decode_failed");
  const auto sent = payloads();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front()["phase"], "initializing");  // setup still comes first
  EXPECT_EQ(threads_after_joins(baseline), baseline);
  EXPECT_FALSE(spool_folder_left());

  EXPECT_TRUE(flag_.is_cancelled());
  flag_ = NativeJobCancelFlag{};  // a new job
  out = run_analysis_pipeline(input("missing.mp4"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text.rfind("Cannot open video: ", 0), 0u) << out.error().text;
  EXPECT_EQ(threads_after_joins(baseline), baseline);
  EXPECT_FALSE(spool_folder_left());
}

TEST_F(AnalysisRun, AThreadThatCannotStartEndsTheOnesAlreadyRunning) {
  const std::size_t baseline = thread_count();
  for (int failing = 0; failing < 5; ++failing) {
    SCOPED_TRACE("thread " + std::to_string(failing) + " cannot start");
    flag_ = NativeJobCancelFlag{};
    view_->scripts.clear();
    AnalysisRunInput in = input("clip.mp4");
    int calls = 0;
    in.options.launch_thread = [&](std::move_only_function<void()> body) {
      if (calls++ == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    auto out = run_analysis_pipeline(in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text.rfind("Cannot start analysis thread: ", 0), 0u) << out.error().text;
    EXPECT_EQ(calls, failing + 1);  // nothing starts after the failure
    EXPECT_EQ(threads_after_joins(baseline), baseline);
    EXPECT_FALSE(spool_folder_left());
    const auto sent = payloads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front()["phase"], "initializing");
  }
}

TEST_F(AnalysisRun, CancellingWhileDecodingDrainsAndReportsCancelled) {
  runners_.on_face_call = [this] { flag_.cancel(); };
  const std::size_t baseline = thread_count();
  auto out = run_analysis_pipeline(input("clip.mp4"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "Native analysis was cancelled");
  EXPECT_FALSE(out.error().fatal);
  EXPECT_EQ(threads_after_joins(baseline), baseline);
  EXPECT_FALSE(spool_folder_left());
}

// Many short runs with models of random speed: every run ends (no deadlock),
// every sample comes out once, every frame permit goes back and every thread
// ends. The models take 64 × 64 inputs and the samples are 128 × 72, so a run
// costs threads and hand-offs rather than tensor memory (the placed copy, the
// tiles and the pose input are still resampled). The seed is printed first;
// HALVEX_STRESS_SEED repeats a run set.
TEST_F(AnalysisRun, ManyRunsWithModelsOfRandomSpeed) {
  constexpr int kRuns = 1000;
  const char* given = std::getenv("HALVEX_STRESS_SEED");
  const std::uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::printf("stress seed %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  SCOPED_TRACE("HALVEX_STRESS_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  RunWatchdog watchdog(std::chrono::seconds(60), seed);
  const std::size_t baseline = thread_count();
  runners_.max_delay = std::chrono::microseconds(300);
  std::array<std::uint64_t, kWorkerCounterCount> totals{};
  for (int run = 0; run < kRuns; ++run) {
    watchdog.starting(run);
    const std::uint64_t samples = std::uniform_int_distribution<std::uint64_t>(0, 7)(rng);
    runners_.delay_seed = rng();
    flag_ = NativeJobCancelFlag{};
    view_->scripts.clear();
    AnalysisRunInput in = input("clip.mp4");
    in.options.detector_side = 64;
    in.options.pose_side = 64;
    in.decoder = scripted_samples(samples, 128, 72);
    auto out = run_analysis_pipeline(in);
    ASSERT_TRUE(out) << "run " << run << ": " << out.error().text;
    ASSERT_EQ(out->decoded.state.samples_enqueued, samples) << "run " << run;
    ASSERT_EQ(out->finalized.subject_samples, samples) << "run " << run;
    ASSERT_EQ(out->permits_back, kFramePermitCount) << "run " << run;
    ASSERT_EQ(threads_after_joins(baseline), baseline) << "run " << run;
    for (std::size_t k = 0; k < kWorkerCounterCount; ++k) totals[k] += out->counters[k];
  }
  // The runs went through multi-sample batches, tile recovery passes and pose
  // passes, not only lone samples.
  for (const WorkerCounter c :
       {WorkerCounter::FaceMultiframeBatches, WorkerCounter::ZeroCopyTiles, WorkerCounter::PosePasses})
    EXPECT_GT(totals[static_cast<std::size_t>(c)], 0u) << "counter " << static_cast<std::size_t>(c);
  EXPECT_FALSE(spool_folder_left());
}

TEST_F(AnalysisRun, SetupChecksTheModelsBeforeAnyThread) {
  struct Case {
    std::function<fs::path(const VisionModelFiles&)> remove;
    bool as_directory;
  } cases[] = {
      {[](const VisionModelFiles& f) { return f.pose; }, false},
      {[](const VisionModelFiles& f) { return f.labels; }, true},
  };
  for (const Case& c : cases) {
    SetUp();
    const fs::path gone = c.remove(vision_model_files(resources_.path()));
    fs::remove(gone);
    if (c.as_directory) fs::create_directory(gone);
    view_->scripts.clear();
    const std::size_t baseline = thread_count();
    auto out = run_analysis_pipeline(input("clip.mp4"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "Missing resource " + gone.string());
    EXPECT_EQ(std::string_view(out.error().code), "model_missing");
    EXPECT_FALSE(out.error().fatal);
    EXPECT_TRUE(view_->scripts.empty());
    EXPECT_EQ(threads_after_joins(baseline), baseline);
    fs::remove_all(gone);
  }
}

TEST(ClassLabels, LinesTrimmedAndCounted) {
  struct Case {
    std::string text;
    std::vector<std::string> labels;
  } cases[] = {
      {"person\r\nbicycle\r\n", {"person", "bicycle"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n  \t", {"a", ""}},
      {"  car \n", {"car"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_class_labels(c.text), c.labels) << c.text;
}

}  // namespace
}  // namespace hx::video
