/*
 * Opens a vision model on ONNX Runtime and runs its first batch before handing it over, so a
 * caller gets either a model that has already produced results or an error. open_vision_model
 * decides whether to note the Windows ML failure, then leaves the session, device choice and first
 * evaluation to open_on_ort. Session failures pass through from_ort_error, so callers see vision
 * error codes only. The set of kinds already sent to ONNX Runtime is shared by the whole process
 * behind a mutex, while an opened model carries its own backend and device.
 */
#include "vision/backend.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "core/result.h"
#include "core/utf8.h"

namespace hx::vision {
namespace {

constexpr const char* kBackendTarget = "app_lib::video::smart_crop::vision::backend";
constexpr const char* kOrtModelTarget = "app_lib::video::smart_crop::vision::ort_model";

// Windows ML is a platform interface this system does not have.
VisionError winml_unavailable() {
  return vision_error("Windows ML is not available on this platform", codes::kDirectxUnavailable);
}

VisionResult<void> evaluate_ort(OrtModel& model, std::span<const std::int64_t> shape, std::span<const float> input,
                                std::vector<std::vector<float>>& outputs);

VisionError from_ort_error(const onnx::OrtError& e);

// A model that opens but fails its first batch is not returned: the evaluation error comes back
// instead, and the session is destroyed with the local model.
VisionResult<VisionModel> open_on_ort(const OpenRequest& r, std::vector<std::vector<float>>& outputs) {
  auto session = onnx::Session::open(r.model_path, true);
  VisionDevice device = VisionDevice::DirectXHighPerformance;
  // A Runtime failure is the one kind that gets no CPU attempt. It drops through to the check
  // below and is reported as kModelMissing.
  if (!session && session.error().kind != onnx::Failure::Runtime) {
    // The ONNX Runtime of this platform has no DirectML: the CPU is the
    // expected road, said once per process rather than at every open.
    static std::once_flag noted;
    // Has to run before session is reassigned below, because the message reads the first attempt's
    // error.
    std::call_once(noted, [&] {
      log::info(kOrtModelTarget, "Vision ORT DirectML unavailable, falling back to CPU: {}",
                from_ort_error(session.error()).display());
    });
    session = onnx::Session::open(r.model_path, false);
    device = VisionDevice::Cpu;
  }
  if (!session) return std::unexpected(from_ort_error(session.error()));
  OrtModel model{std::move(*session), r.input_name, r.output_names, device};
  HX_TRY_STATUS(evaluate_ort(model, r.shape, r.first_batch, outputs));
  return VisionModel(std::move(model));
}

}  // namespace

bool ort_backend_requested(const char* value) {
  if (!value || !utf8::valid(value)) return false;
  std::string_view v(value);
  // Setting bit 0x20 lowercases an ASCII letter: 'O' is 0x4F and becomes 0x6F, which is 'o'. No
  // other byte maps there, and the size test comes first to keep the indexes in range.
  return v.size() == 3 && (v[0] | 0x20) == 'o' && (v[1] | 0x20) == 'r' && (v[2] | 0x20) == 't';
}

bool OrtFallbackKinds::contains(VisionModelKind kind) const {
  std::lock_guard lock(mutex_);
  // Each kind owns the bit numbered by its enumerator value, so those values must stay below the
  // bit width of unsigned.
  return bits_ & (1u << static_cast<unsigned>(kind));
}

void OrtFallbackKinds::add(VisionModelKind kind) {
  std::lock_guard lock(mutex_);
  bits_ |= 1u << static_cast<unsigned>(kind);
}

OrtFallbackKinds& OrtFallbackKinds::global() {
  // Allocated once and never deleted, so the reference stays usable even while other statics are
  // being destroyed at exit.
  static OrtFallbackKinds* k = new OrtFallbackKinds();
  return *k;
}

namespace {

// The session layer's failure as a vision error with its code.
VisionError from_ort_error(const onnx::OrtError& e) {
  switch (e.kind) {
    case onnx::Failure::Runtime: return vision_error(e.text, codes::kModelMissing);
    case onnx::Failure::Session: return vision_error(e.text, codes::kCpuSessionFailed);
    case onnx::Failure::Evaluation: return vision_error(e.text, codes::kEvaluationFailed);
    case onnx::Failure::InputTensor:
    case onnx::Failure::MissingOutput:
    case onnx::Failure::OutputType: return vision_error(e.text, codes::kTensorContractMismatch);
  }
  // Reached only by a kind value outside the enumerators listed above.
  return vision_error(e.text, codes::kEvaluationFailed);
}

// One evaluation of an ONNX Runtime model.
VisionResult<void> evaluate_ort(OrtModel& model, std::span<const std::int64_t> shape, std::span<const float> input,
                                std::vector<std::vector<float>>& outputs) {
  auto r = model.session.run(model.input_name, shape, input, model.output_names, outputs);
  if (!r) return std::unexpected(from_ort_error(r.error()));
  return {};
}

}  // namespace

VisionResult<void> VisionModel::evaluate(std::span<const std::int64_t> shape, std::span<const float> input,
                                         std::vector<std::vector<float>>& outputs) {
  if (auto* ort = std::get_if<OrtModel>(&backend_)) return evaluate_ort(*ort, shape, input, outputs);
  return evaluate_guarded(*std::get<std::unique_ptr<GuardedEvaluator>>(backend_), GuardShared::global(), shape, input,
                          outputs);
}

VisionDevice VisionModel::device() const {
  if (auto* ort = std::get_if<OrtModel>(&backend_)) return ort->device;
  return std::get<std::unique_ptr<GuardedEvaluator>>(backend_)->config().device;
}

VisionResult<VisionModel> open_vision_model(const OpenRequest& r, std::vector<std::vector<float>>& outputs) {
  const bool straight_to_ort = ort_backend_requested(std::getenv("HALVEX_VISION_BACKEND")) ||
                               OrtFallbackKinds::global().contains(r.kind);
  if (!straight_to_ort) {
    // The Windows ML attempt ends before any model file is read, so its
    // failure says nothing about the model: it is logged, not kept as the
    // answer for a failing ONNX Runtime path.
    log::warn(kBackendTarget, "WinML cannot run {}, falling back to ORT: {}", kind_text(r.kind),
              winml_unavailable().display());
    // Recorded before ONNX Runtime is tried, so later opens of this kind skip the warning even if
    // this one fails. An open sent here by the environment variable records nothing.
    OrtFallbackKinds::global().add(r.kind);
  }
  auto model = open_on_ort(r, outputs);
  if (!model) {
    log::error(kBackendTarget, "ORT fallback failed for {}: {}", kind_text(r.kind), model.error().display());
    return model;
  }
  log::info(kBackendTarget, "Vision {} running on ORT device={}", kind_text(r.kind), device_name(model->device()));
  return model;
}

}  // namespace hx::vision
