#pragma once
// Opening a vision model and evaluating batches on it.
//
// The backend is chosen once per kind and process. Windows ML does not exist
// on this platform: its attempt reports the kind as unable to run there
// (a warning), the kind is remembered among those that run on ONNX Runtime,
// and the model opens on ONNX Runtime, first with the DirectML provider and
// then, since this runtime has none, on the CPU provider. HALVEX_VISION_BACKEND
// set to "ort" (any letter case) goes to ONNX Runtime straight away.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "infra/onnx/session.h"
#include "vision/guarded.h"
#include "vision/types.h"

namespace hx::vision {

// True when the variable's value asks for ONNX Runtime: exactly "ort",
// letters in any case.
bool ort_backend_requested(const char* value);

// The kinds whose Windows ML attempt failed once; they open on ONNX Runtime
// for the rest of the process.
class OrtFallbackKinds {
 public:
  bool contains(VisionModelKind kind) const;
  void add(VisionModelKind kind);
  static OrtFallbackKinds& global();

 private:
  mutable std::mutex mutex_;
  unsigned bits_ = 0;
};

struct OrtModel {
  onnx::Session session;
  std::string input_name;
  std::vector<std::string> output_names;
  VisionDevice device = VisionDevice::Cpu;
};

// An opened model of one kind, owned and used by one thread.
class VisionModel {
 public:
  explicit VisionModel(OrtModel m) : backend_(std::move(m)) {}
  explicit VisionModel(std::unique_ptr<GuardedEvaluator> m) : backend_(std::move(m)) {}

  // Evaluates one batch into `outputs` (one vector per output name, in
  // contract order, allocations kept from call to call).
  VisionResult<void> evaluate(std::span<const std::int64_t> shape, std::span<const float> input,
                              std::vector<std::vector<float>>& outputs);
  VisionDevice device() const;
  bool on_ort() const { return std::holds_alternative<OrtModel>(backend_); }

 private:
  std::variant<OrtModel, std::unique_ptr<GuardedEvaluator>> backend_;
};

struct OpenRequest {
  VisionModelKind kind;
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> half_precision_path;
  std::string input_name;
  std::vector<std::string> output_names;
  std::span<const std::int64_t> shape;
  std::span<const float> first_batch;
};

// Opens the model and evaluates the first batch on it: on success `outputs`
// already holds that batch's results.
VisionResult<VisionModel> open_vision_model(const OpenRequest& request, std::vector<std::vector<float>>& outputs);

}  // namespace hx::vision
