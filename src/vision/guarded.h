#pragma once
// Guarded evaluation of a model whose session may run on the GPU: one GPU
// evaluation at a time in the process, memory checks before and after it, a
// session rebuild and one retry on a transient failure, and the move to a
// float32 CPU session when memory runs short or the GPU path keeps failing.
//
// The rule works over a small evaluator interface, so any backend whose
// sessions can be rebuilt and moved to the CPU can use it.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vision/memory_guard.h"
#include "vision/types.h"

namespace hx::vision {

// The configuration chosen per kind, shared by the process.
class SessionConfigCache {
 public:
  std::optional<SessionConfig> find(VisionModelKind kind) const;
  void store(VisionModelKind kind, SessionConfig config);
  static SessionConfigCache& global();

 private:
  mutable std::mutex mutex_;
  std::map<VisionModelKind, SessionConfig> configs_;
};

// One opened model as the guarded evaluation drives it.
class GuardedEvaluator {
 public:
  virtual ~GuardedEvaluator() = default;
  virtual VisionModelKind kind() const = 0;
  // The configuration of the current session.
  virtual SessionConfig config() const = 0;
  // One evaluation without guards. Batches other than 1 and 8 fail with
  // "Unsupported batch size {}" (tensor_contract_mismatch).
  virtual VisionResult<void> evaluate_once(std::span<const std::int64_t> shape, std::span<const float> input,
                                           std::vector<std::vector<float>>& outputs) = 0;
  // Drops the session and its bindings and makes a new one with the same
  // configuration.
  virtual VisionResult<void> rebuild_session() = 0;
  // Reloads the float32 file into a session on the CPU.
  virtual VisionResult<void> switch_to_cpu() = 0;
};

// What the guard shares across models: the gate that lets one GPU
// evaluation run at a time, the memory side and the configuration table.
struct GuardShared {
  std::mutex& gate;
  MemoryGuard& memory;
  SessionConfigCache& configs;
  static GuardShared& global();
};

// True for evaluation_failed, directx_unavailable and output_mapping_failed.
bool is_directml_recoverable(const char* code);

// Evaluates one batch through `model` under the guard. A model on the CPU is
// evaluated plainly. Only the last failure of a call is reported.
VisionResult<void> evaluate_guarded(GuardedEvaluator& model, GuardShared& shared, std::span<const std::int64_t> shape,
                                    std::span<const float> input, std::vector<std::vector<float>>& outputs);

// Calibration: five timed evaluations (after two warm-ups) in microseconds,
// sorted ascending; the first failure is returned.
using CalibrationTimes = std::array<std::uint64_t, 5>;
VisionResult<CalibrationTimes> time_evaluations(const std::function<VisionResult<void>()>& evaluate);
inline std::uint64_t median(const CalibrationTimes& t) { return t[2]; }

// The GPU configuration from the float32 and half-precision measurements:
// half precision only when its median is strictly lower; none when neither
// measured (the CPU configuration is then tried).
std::optional<SessionConfig> choose_calibrated_config(const std::optional<CalibrationTimes>& float32,
                                                      const std::optional<CalibrationTimes>& float16);

}  // namespace hx::vision
