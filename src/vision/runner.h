#pragma once
// A model as a worker drives it: opened on its first batch (which that
// opening evaluates) and evaluated batch after batch afterwards. Workers
// hold a ModelRunner, so tests can give them a scripted one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vision/backend.h"
#include "vision/contracts.h"

namespace hx::vision {

class ModelRunner {
 public:
  virtual ~ModelRunner() = default;
  // Evaluates one batch into `outputs`, opening the model first when needed.
  virtual VisionResult<void> run(std::span<const std::int64_t> shape, std::span<const float> input,
                                 std::vector<std::vector<float>>& outputs) = 0;
  // The device of the last evaluation.
  virtual VisionDevice device() const = 0;
};

// The kind's model file under its contract's names, opened lazily through
// open_vision_model. The half-precision file is passed on only where the
// kind has one.
std::unique_ptr<ModelRunner> make_model_runner(VisionModelKind kind, std::filesystem::path model,
                                               std::optional<std::filesystem::path> half_precision);

}  // namespace hx::vision
