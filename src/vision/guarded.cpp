/*
 * Runs batches on a GPU model while watching memory, and moves the model to the CPU when memory
 * runs short or the GPU keeps failing. evaluate_guarded holds one shared gate around GPU work, so
 * models using the same GuardShared take turns, and a switch is stored in the configuration cache
 * for that kind. Separately, time_evaluations measures a candidate setup, and
 * choose_calibrated_config picks a precision from two such measurements.
 */
#include "vision/guarded.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/result.h"

namespace hx::vision {

std::optional<SessionConfig> SessionConfigCache::find(VisionModelKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = configs_.find(kind);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

void SessionConfigCache::store(VisionModelKind kind, SessionConfig config) {
  std::lock_guard lock(mutex_);
  configs_[kind] = config;
}

SessionConfigCache& SessionConfigCache::global() {
  static SessionConfigCache* c = new SessionConfigCache();
  return *c;
}

GuardShared& GuardShared::global() {
  static std::mutex* gate = new std::mutex();
  static GuardShared* g = new GuardShared{*gate, MemoryGuard::global(), SessionConfigCache::global()};
  return *g;
}

bool is_directml_recoverable(const char* code) {
  // Codes are compared by their text, so equal strings at different addresses still match.
  return std::strcmp(code, codes::kEvaluationFailed) == 0 || std::strcmp(code, codes::kDirectxUnavailable) == 0 ||
         std::strcmp(code, codes::kOutputMappingFailed) == 0;
}

namespace {

constexpr SessionConfig kCpuFloat32{VisionDevice::Cpu, VisionPrecision::Float32};

// Moves the model to the CPU and records that for its kind.
VisionResult<void> switch_to_cpu(GuardedEvaluator& model, GuardShared& shared) {
  // The cache is written only after the switch succeeds, so a failed one leaves the kind's stored
  // configuration as it was.
  if (auto r = model.switch_to_cpu(); !r) return r;
  shared.configs.store(model.kind(), kCpuFloat32);
  return {};
}

}  // namespace

VisionResult<void> evaluate_guarded(GuardedEvaluator& model, GuardShared& shared, std::span<const std::int64_t> shape,
                                    std::span<const float> input, std::vector<std::vector<float>>& outputs) {
  // A model already on the CPU takes neither the gate nor the memory checks.
  if (model.config().device == VisionDevice::Cpu) return model.evaluate_once(shape, input, outputs);

  MemoryGuard& memory = shared.memory;
  std::unique_lock gate(shared.gate);

  // Moves to the CPU before this batch, then evaluates it there without the gate.
  auto switch_then_evaluate = [&]() -> VisionResult<void> {
    if (auto r = switch_to_cpu(model, shared); !r) return r;
    // The switch itself runs under the gate. Releasing it here lets other GPU models go on during
    // the slower CPU batch.
    gate.unlock();
    if (auto r = memory.check_memory_after_directml_release(); !r) return r;
    return model.evaluate_once(shape, input, outputs);
  };
  // Moves to the CPU after a successful batch; its results stand.
  auto switch_after = [&]() -> VisionResult<void> {
    if (auto r = switch_to_cpu(model, shared); !r) return r;
    return memory.check_memory_after_directml_release();
  };

  if (memory.forced()) return switch_then_evaluate();
  if (auto s = memory.snapshot(); s && system_memory_pressure(*s)) {
    memory.force_cpu_fallback();
    return switch_then_evaluate();
  }

  auto first = model.evaluate_once(shape, input, outputs);
  if (first) {
    if (memory.forced()) return switch_after();
    auto s = memory.snapshot();
    // Without a snapshot there is nothing to judge, so the batch's success stands and the model
    // keeps its device.
    if (!s) return {};
    if (system_memory_pressure(*s)) {
      memory.force_cpu_fallback();
      return switch_after();
    }
    // Commit samples are taken only after a successful first attempt, and the growth verdict goes
    // through the same forced flag that the next line reads.
    if (memory.observe_private_commit(s->private_commit_mib)) memory.force_cpu_fallback();
    if (memory.forced()) return switch_after();
    return {};
  }

  // Recovery: a transient failure rebuilds the session and retries once.
  if (!is_directml_recoverable(first.error().code)) return first;
  if (model.rebuild_session()) {
    // Samples from the old session would distort the trend for the rebuilt one, so counting starts
    // afresh.
    memory.reset_commit_growth_trend();
    auto retry = model.evaluate_once(shape, input, outputs);
    if (retry || !is_directml_recoverable(retry.error().code)) return retry;
  }
  // Reached when the rebuild fails or the retry fails with another recoverable code. The same
  // batch is then run on the CPU, so the caller need not resend it.
  return switch_then_evaluate();
}

VisionResult<CalibrationTimes> time_evaluations(const std::function<VisionResult<void>()>& evaluate) {
  // Two untimed runs come first, so start-up cost stays out of the figures. A failure in either
  // one ends the measurement.
  for (int i = 0; i < 2; ++i) HX_TRY_STATUS(evaluate());
  CalibrationTimes times{};
  for (auto& t : times) {
    auto start = std::chrono::steady_clock::now();
    auto r = evaluate();
    // The clock is read before the result is checked, keeping the error handling out of the
    // measured time.
    auto elapsed = std::chrono::steady_clock::now() - start;
    HX_TRY_STATUS(std::move(r));
    t = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }
  std::sort(times.begin(), times.end());
  return times;
}

std::optional<SessionConfig> choose_calibrated_config(const std::optional<CalibrationTimes>& float32,
                                                      const std::optional<CalibrationTimes>& float16) {
  constexpr SessionConfig gpu32{VisionDevice::DirectXHighPerformance, VisionPrecision::Float32};
  constexpr SessionConfig gpu16{VisionDevice::DirectXHighPerformance, VisionPrecision::Float16};
  // Float16 must be strictly faster to win: medians of 900 and 900 choose Float32. If only one
  // precision was measured it is taken as it is, and with neither there is no choice.
  if (float32 && float16) return median(*float16) < median(*float32) ? gpu16 : gpu32;
  if (float16) return gpu16;
  if (float32) return gpu32;
  return std::nullopt;
}

}  // namespace hx::vision
