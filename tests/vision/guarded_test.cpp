// The guarded evaluation over a scripted evaluator, the memory thresholds
// over injected counters, the growth trend, and the calibration choice.

#include "vision/guarded.h"

#include <gtest/gtest.h>

#include <deque>

#include "vision/memory_guard.h"

namespace {

using namespace hx::vision;

constexpr SessionConfig kGpu{VisionDevice::DirectXHighPerformance, VisionPrecision::Float32};
constexpr SessionConfig kCpu{VisionDevice::Cpu, VisionPrecision::Float32};

// Carries the code as both the error's code and part of its text, so a failed expectation shows
// which scripted fault came back.
VisionError err(const char* code) { return vision_error(std::string("fault ") + code, code); }

// An evaluator that answers from a script and records what was asked of it.
class ScriptedEvaluator : public GuardedEvaluator {
 public:
  // Decides whether an evaluation is logged as CPU or GPU; switch_to_cpu() changes it.
  SessionConfig session = kGpu;
  std::deque<VisionResult<void>> evaluations;  // answered in order; success when empty
  // A default result is success; a case assigns an error to make the rebuild fail.
  VisionResult<void> rebuild_result{};
  // One letter per call in order: g and c for an evaluation on the GPU or CPU, R for a rebuild and
  // C for the switch to the CPU. Comparing this string checks the whole sequence at once.
  std::string calls;
  // Counts the sessions that replaced the first one, through a successful rebuild or a switch to
  // the CPU.
  int generation = 0;

  VisionModelKind kind() const override { return VisionModelKind::YoloX; }
  SessionConfig config() const override { return session; }
  VisionResult<void> evaluate_once(std::span<const std::int64_t>, std::span<const float> input,
                                   std::vector<std::vector<float>>& outputs) override {
    calls += session.device == VisionDevice::Cpu ? "c" : "g";
    // The input's first value is echoed before the scripted result is looked up, so even a failing
    // evaluation fills outputs. A test can then tell that the outputs handed back come from its
    // own input.
    outputs.assign(1, {input[0]});
    if (evaluations.empty()) return {};
    auto r = evaluations.front();
    evaluations.pop_front();
    return r;
  }
  VisionResult<void> rebuild_session() override {
    calls += "R";
    // A failed rebuild is logged but leaves the generation alone, since no new session came of it.
    if (rebuild_result) ++generation;
    return rebuild_result;
  }
  VisionResult<void> switch_to_cpu() override {
    calls += "C";
    session = kCpu;
    ++generation;
    return {};
  }
};

// Sets the three counters that the memory thresholds read, in MiB, MiB and percent; the other
// fields keep their defaults.
ResourceSnapshot snap(std::uint64_t commit, std::uint64_t available, std::uint32_t load) {
  ResourceSnapshot s;
  s.private_commit_mib = commit;
  s.physical_available_mib = available;
  s.memory_load_pct = load;
  return s;
}

// Commit 1000 is under the 4096 limit, so no threshold can trigger.
const ResourceSnapshot kCalm = snap(1000, 8000, 40);
// Pressure without a stop: commit is over 4096 and 1000 MiB available is under 2048, but not under
// the 512 that would stop.
const ResourceSnapshot kPressure = snap(5000, 1000, 50);
// Commit is one over the limit and the load of 98 meets the stop condition, although 600 MiB
// available alone would not.
const ResourceSnapshot kStop = snap(4097, 600, 98);

// One scenario: the starting session, the scripted faults and memory readings, then the expected
// call string, result and end state.
struct GuardCase {
  const char* what;
  SessionConfig start;
  std::vector<VisionResult<void>> evaluations;
  bool rebuild_ok;
  bool forced_before;
  std::vector<std::optional<ResourceSnapshot>> snapshots;  // answered in order, then none
  const char* calls;
  const char* error_code;  // nullptr: success
  VisionDevice device_after;
  int generation_after;
  bool forced_after;
};

// Two mapping failures show the full path. The first g fails, R makes generation 1, the retried g
// fails as well, C makes generation 2, and c succeeds because the script has run out: "gRgCc". A
// contract mismatch cuts the path short wherever it occurs, and a failure on the CPU has no
// further fallback.
TEST(GuardedEvaluation, FollowsTheRecoveryAndFallbackRules) {
  auto unexpected = [](const char* code) { return VisionResult<void>(std::unexpected(err(code))); };
  const GuardCase cases[] = {
      {"a CPU model fails at once without a rebuild",
       kCpu,
       {unexpected(codes::kEvaluationFailed)},
       true,
       false,
       {},
       "c",
       codes::kEvaluationFailed,
       VisionDevice::Cpu,
       0,
       false},
      {"an unsupported batch is final",
       kGpu,
       {unexpected(codes::kTensorContractMismatch)},
       true,
       false,
       {kCalm},
       "g",
       codes::kTensorContractMismatch,
       VisionDevice::DirectXHighPerformance,
       0,
       false},
      {"one transient failure is mended by the rebuild",
       kGpu,
       {unexpected(codes::kEvaluationFailed)},
       true,
       false,
       {kCalm},
       "gRg",
       nullptr,
       VisionDevice::DirectXHighPerformance,
       1,
       false},
      {"two mapping failures end on the CPU",
       kGpu,
       {unexpected(codes::kOutputMappingFailed), unexpected(codes::kOutputMappingFailed)},
       true,
       false,
       {kCalm},
       "gRgCc",
       nullptr,
       VisionDevice::Cpu,
       2,
       false},
      {"a failed rebuild goes to the CPU",
       kGpu,
       {unexpected(codes::kDirectxUnavailable)},
       false,
       false,
       {kCalm},
       "gRCc",
       nullptr,
       VisionDevice::Cpu,
       1,
       false},
      {"a final error of the retry is returned",
       kGpu,
       {unexpected(codes::kEvaluationFailed), unexpected(codes::kTensorContractMismatch)},
       true,
       false,
       {kCalm},
       "gRg",
       codes::kTensorContractMismatch,
       VisionDevice::DirectXHighPerformance,
       1,
       false},
      {"a forced fallback switches before evaluating",
       kGpu,
       {},
       true,
       true,
       {kCalm},
       "Cc",
       nullptr,
       VisionDevice::Cpu,
       1,
       true},
      {"pressure before the evaluation switches first",
       kGpu,
       {},
       true,
       false,
       {kPressure, kCalm},
       "Cc",
       nullptr,
       VisionDevice::Cpu,
       1,
       true},
      {"pressure after the evaluation keeps its results",
       kGpu,
       {},
       true,
       false,
       {kCalm, kPressure, kCalm},
       "gC",
       nullptr,
       VisionDevice::Cpu,
       1,
       true},
      {"without counters the evaluation runs unguarded",
       kGpu,
       {},
       true,
       false,
       {std::nullopt, std::nullopt},
       "g",
       nullptr,
       VisionDevice::DirectXHighPerformance,
       0,
       false},
      {"memory still short after the switch stops",
       kGpu,
       {},
       true,
       true,
       {kStop, kStop},
       "C",
       codes::kMemoryPressure,
       VisionDevice::Cpu,
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex gate;
    MemoryGuard memory;
    SessionConfigCache configs;
    std::deque<std::optional<ResourceSnapshot>> snapshots(c.snapshots.begin(), c.snapshots.end());
    // Each reading is used up, so the order of a case's snapshots matters: in "pressure after the
    // evaluation" calm lets the GPU run, pressure then causes the switch, and the last calm
    // reading lets the check after the release pass. A used-up script reads as missing counters.
    memory.snapshot = [&]() -> std::optional<ResourceSnapshot> {
      if (snapshots.empty()) return std::nullopt;
      auto s = snapshots.front();
      snapshots.pop_front();
      return s;
    };
    // Set before the evaluation so that the switch is due at once, without any memory reading
    // asking for it.
    if (c.forced_before) memory.force_cpu_fallback();
    GuardShared shared{gate, memory, configs};
    ScriptedEvaluator model;
    model.session = c.start;
    model.evaluations.assign(c.evaluations.begin(), c.evaluations.end());
    // Uses a recoverable code, so what sends the case to the CPU is the failed rebuild and not a
    // final error.
    if (!c.rebuild_ok) model.rebuild_result = std::unexpected(err(codes::kDirectxUnavailable));

    std::vector<std::int64_t> shape{1, 3, 640, 640};
    // One value is enough despite the shape, because the scripted evaluator ignores the shape and
    // reads just input[0].
    std::vector<float> input{7.0f};
    std::vector<std::vector<float>> outputs;
    auto r = evaluate_guarded(model, shared, shape, input, outputs);

    EXPECT_EQ(model.calls, c.calls);
    if (c.error_code) {
      ASSERT_FALSE(r);
      EXPECT_STREQ(r.error().code, c.error_code);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(outputs.size(), 1u);
      // After a switch that follows a good evaluation this still has to be 7, which shows that the
      // GPU's results were kept.
      EXPECT_EQ(outputs[0][0], 7.0f);
    }
    EXPECT_EQ(model.session.device, c.device_after);
    EXPECT_EQ(model.generation, c.generation_after);
    // Memory pressure sets the forced flag; evaluation failures that end on the CPU leave it
    // clear. Both kinds of switch are stored in configs.
    EXPECT_EQ(memory.forced(), c.forced_after);
    // A switch to the CPU is remembered for the kind.
    if (std::string(c.calls).find('C') != std::string::npos)
      EXPECT_EQ(configs.find(VisionModelKind::YoloX), kCpu);
    else
      EXPECT_FALSE(configs.find(VisionModelKind::YoloX));
    EXPECT_TRUE(gate.try_lock()) << "the gate was left held";
    gate.unlock();
  }
}

// The growth trend alone has to cause this switch: a commit of 613 is far below the 4096 limit, so
// the fixed thresholds stay quiet.
TEST(GuardedEvaluation, SustainedCommitGrowthForcesTheFallbackAfterTheBatch) {
  std::mutex gate;
  MemoryGuard memory;
  SessionConfigCache configs;
  // 256 observations are used up by the warm-up and 128 become samples at 100 MiB. The reading of
  // 613 completes the window with a growth of 513, just over the 512 allowed.
  for (int i = 0; i < 384; ++i) memory.observe_private_commit(100);
  memory.snapshot = [] { return snap(613, 8000, 40); };
  GuardShared shared{gate, memory, configs};
  ScriptedEvaluator model;
  std::vector<std::int64_t> shape{1, 3, 640, 640};
  std::vector<float> input{1.0f};
  std::vector<std::vector<float>> outputs;
  ASSERT_TRUE(evaluate_guarded(model, shared, shape, input, outputs));
  // The evaluation comes first, so the batch is answered by the GPU and the fallback affects what
  // follows.
  EXPECT_EQ(model.calls, "gC");
  EXPECT_TRUE(memory.forced());
}

// A recoverable code leads to a rebuild and a retry, and then to the CPU. The other codes tested
// here describe faults that a new GPU session would not mend.
TEST(GuardedEvaluation, OnlyTheThreeTransientCodesAreRecoverable) {
  for (const char* code : {codes::kEvaluationFailed, codes::kDirectxUnavailable, codes::kOutputMappingFailed})
    EXPECT_TRUE(is_directml_recoverable(code)) << code;
  for (const char* code :
       {codes::kTensorContractMismatch, codes::kCpuSessionFailed, codes::kModelMissing, codes::kMemoryPressure})
    EXPECT_FALSE(is_directml_recoverable(code)) << code;
}

// Both conditions need a commit above 4096. Pressure then takes a load of at least 92 or less than
// 2048 MiB available; a stop takes a load of at least 98 or less than 512 MiB. The rows sit on
// either side of each limit, so changing a strict comparison to an inclusive one fails here.
TEST(MemoryGuard, ThresholdsAreAppliedExactlyAsWritten) {
  struct Case {
    ResourceSnapshot s;
    bool pressure, stop;
  } cases[] = {
      {snap(5000, 3000, 91), false, false}, {snap(5000, 3000, 92), true, false},
      {snap(4096, 100, 99), false, false},  // commit exactly 4096 never counts
      {snap(5000, 2047, 10), true, false},  {snap(5000, 2048, 91), false, false},
      {snap(4097, 600, 98), true, true},    {snap(4097, 600, 97), true, false},
      {snap(4097, 511, 10), true, true},    {snap(4097, 512, 97), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(snapshot_text(c.s));
    EXPECT_EQ(system_memory_pressure(c.s), c.pressure);
    EXPECT_EQ(controlled_stop_condition(c.s), c.stop);
  }
}

TEST(MemoryGuard, TheGrowthWindowWarmsUpFillsAndMeasuresOverIts129Samples) {
  struct Case {
    const char* what;
    std::uint64_t growth;
    bool sustained;
  } cases[] = {{"512 MiB is not sustained", 512, false}, {"513 MiB is", 513, true}};
  for (const auto& c : cases) {
    CommitGrowthTrend t;
    // The high value is deliberate: if a warm-up reading were kept as a sample, the later drop to
    // 1000 would hide the growth.
    for (int i = 0; i < 256; ++i) EXPECT_FALSE(t.observe(100000));  // warm-up, no samples
    EXPECT_EQ(t.samples(), 0u);
    // One short of the 129 samples, so no verdict of growth is possible yet.
    for (int i = 0; i < 128; ++i) EXPECT_FALSE(t.observe(1000));
    EXPECT_EQ(t.samples(), 128u);
    // The last sample is compared with the first: 1513 - 1000 = 513 is over the limit of 512,
    // while 1512 - 1000 is exactly on it and does not count.
    EXPECT_EQ(t.observe(1000 + c.growth), c.sustained) << c.what;
    EXPECT_EQ(t.samples(), 129u);
  }
  CommitGrowthTrend shrinking;
  // Fills the warm-up and 128 samples, so the next reading is judged. Taken as plain unsigned
  // numbers, 10 - 5000 would wrap round to a huge growth.
  for (int i = 0; i < 384; ++i) shrinking.observe(5000);
  EXPECT_FALSE(shrinking.observe(10)) << "a shrinking commit has no growth";
}

TEST(MemoryGuard, AResetRestartsTheWarmUpUnlessTheFallbackIsForced) {
  MemoryGuard g;
  // 400 readings pass the 256 of the warm-up, so the reset has both observations and samples to
  // clear.
  for (int i = 0; i < 400; ++i) g.observe_private_commit(1000);
  g.reset_commit_growth_trend();
  EXPECT_EQ(g.trend.observations(), 0u);
  // Rises by 2550 in all, well over the 512 limit, yet reports nothing because these readings fall
  // in the new warm-up.
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(g.observe_private_commit(1000 + 10 * i));
  EXPECT_EQ(g.trend.samples(), 0u);
  g.force_cpu_fallback();
  g.reset_commit_growth_trend();
  // Once the fallback is forced, the reset leaves the trend as it was, so the 256 observations
  // made since the earlier reset remain.
  EXPECT_EQ(g.trend.observations(), 256u);
}

TEST(MemoryGuard, WithoutCountersTheStopCheckPassesAndTheDescriptionSaysSo) {
  MemoryGuard g;
  g.snapshot = [] { return std::optional<ResourceSnapshot>(); };
  EXPECT_EQ(g.describe_resources(), "resource-counters-unavailable");
  // Missing counters count as no evidence of a shortage, so work goes on.
  EXPECT_TRUE(g.check_memory_after_directml_release());

  // The stop condition on the first snapshot and none on the second: the
  // message carries the unavailable text between its parentheses.
  int calls = 0;
  // The check reads the counters twice, once to decide and once to describe them in the message,
  // and the two readings may differ.
  g.snapshot = [&]() -> std::optional<ResourceSnapshot> {
    if (calls++ == 0) return kStop;
    return std::nullopt;
  };
  auto r = g.check_memory_after_directml_release();
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().code, codes::kMemoryPressure);
  EXPECT_EQ(r.error().text,
            "Not enough memory to continue safely after releasing DirectML resources "
            "(resource-counters-unavailable)");
}

// Values in kB are divided by 1024. The private commit adds RssAnon and VmSwap, 512 + 1024 = 1536.
// The load comes from MemAvailable, (16384 - 4096) / 16384 = 75 percent, and MemFree plays no
// part. The virtual figure is 2^27 MiB less the 8192 MiB of VmSize.
TEST(MemoryGuard, ProcCountersBecomeASnapshot) {
  const char* status =
      "Name:\thalvex\nVmHWM:\t  2097152 kB\nVmRSS:\t  1048576 kB\nVmSize:\t 8388608 kB\n"
      "RssAnon:\t  524288 kB\nVmSwap:\t  1048576 kB\n";
  const char* meminfo = "MemTotal:       16777216 kB\nMemFree:  100 kB\nMemAvailable:    4194304 kB\n";
  auto s = snapshot_from_proc(status, meminfo, 42);
  ASSERT_TRUE(s);
  EXPECT_EQ(snapshot_text(*s),
            "working_set_mib=1024 peak_working_set_mib=2048 private_commit_mib=1536 pagefile_mib=1024 handles=42 "
            "memory_load_pct=75 physical_available_mib=4096 physical_total_mib=16384 "
            "virtual_available_mib=134209536");
  EXPECT_FALSE(snapshot_from_proc("VmRSS: 1 kB\n", meminfo, 1)) << "missing fields give no snapshot";
  auto live = take_resource_snapshot();
  ASSERT_TRUE(live);
  // Live figures differ from run to run, so just rough bounds can be checked.
  EXPECT_GT(live->working_set_mib + live->handles, 0u);
  EXPECT_LE(live->memory_load_pct, 100u);
}

TEST(Calibration, HalfPrecisionWinsOnlyWithAStrictlyLowerMedian) {
  // The five times are in ascending order, so the third is the median. The other four are the same
  // in each set, which leaves the median as the sole difference.
  auto times = [](std::uint64_t median) { return CalibrationTimes{1, 2, median, 90000, 90001}; };
  constexpr SessionConfig gpu16{VisionDevice::DirectXHighPerformance, VisionPrecision::Float16};
  struct Case {
    // An empty value means that this precision has no timings; the other then wins however slow it
    // is, and with neither there is no choice.
    std::optional<CalibrationTimes> f32, f16;
    std::optional<SessionConfig> chosen;
  } cases[] = {
      {times(500), times(500), kGpu},
      {times(500), times(499), gpu16},
      {std::nullopt, times(900), gpu16},
      {times(900), std::nullopt, kGpu},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_calibrated_config(c.f32, c.f16), c.chosen);
}

TEST(Calibration, TimesFiveRunsAfterTwoWarmUpsAndStopsAtTheFirstFailure) {
  int runs = 0;
  auto t = time_evaluations([&]() -> VisionResult<void> {
    ++runs;
    return {};
  });
  ASSERT_TRUE(t);
  // Two untimed runs and five timed ones.
  EXPECT_EQ(runs, 7);
  // Sorted times are what lets the median be read from the middle place.
  EXPECT_TRUE(std::is_sorted(t->begin(), t->end()));
  runs = 0;
  auto failed = time_evaluations([&]() -> VisionResult<void> {
    // The fourth run is the second timed one, so a failure after the warm-up also ends the timing
    // and discards the time already taken.
    if (++runs == 4) return std::unexpected(err(codes::kEvaluationFailed));
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(runs, 4);
}

}  // namespace
