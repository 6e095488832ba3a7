#pragma once
// The shared vocabulary of vision inference: model kinds, devices,
// precisions, the error record every vision operation returns, and the
// detection records the decoders produce.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"

namespace hx::vision {

enum class VisionModelKind : std::uint8_t { Face = 0, YoloX = 1, Pose = 2 };
enum class VisionDevice : std::uint8_t { DirectXHighPerformance = 0, Cpu = 1 };
enum class VisionPrecision : std::uint8_t { Float32 = 0, Float16 = 1 };

struct SessionConfig {
  VisionDevice device = VisionDevice::Cpu;
  VisionPrecision precision = VisionPrecision::Float32;
  bool operator==(const SessionConfig&) const = default;
};

// "Face", "YoloX", "Pose": what log lines print for a kind.
std::string_view kind_text(VisionModelKind kind);
// "DirectXHighPerformance", "Cpu": the device in log lines.
std::string_view device_name(VisionDevice device);
// "directx-high-performance", "cpu": the device in analysis records.
std::string_view device_record_text(VisionDevice device);

namespace codes {
inline constexpr const char* kTensorContractMismatch = "tensor_contract_mismatch";
inline constexpr const char* kEvaluationFailed = "evaluation_failed";
inline constexpr const char* kOutputMappingFailed = "output_mapping_failed";
inline constexpr const char* kDirectxUnavailable = "directx_unavailable";
inline constexpr const char* kCpuSessionFailed = "cpu_session_failed";
inline constexpr const char* kModelMissing = "model_missing";
inline constexpr const char* kMemoryPressure = "memory_pressure";
inline constexpr const char* kDecodeFailed = "decode_failed";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kAnalysisStorageFailed = "analysis_storage_failed";
}  // namespace codes

// The code, one of `codes`, is the kind of the failure; code, text and
// fatal go to peers as they are.
struct VisionError {
  std::string text;
  const char* code = codes::kEvaluationFailed;
  bool fatal = true;

  // "{code}: {text}"
  std::string display() const;
  bool operator==(const VisionError& o) const {
    return text == o.text && std::string_view(code) == o.code && fatal == o.fatal;
  }
};

inline VisionError vision_error(std::string text, const char* code) { return {std::move(text), code, true}; }

template <class T>
using VisionResult = std::expected<T, VisionError>;

// A box as fractions of the analysed frame; x, y is the top-left corner.
struct NormalizedBox {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const NormalizedBox&) const = default;
};

struct Keypoint {
  float x = 0, y = 0;
  bool operator==(const Keypoint&) const = default;
};

struct FaceDetection {
  NormalizedBox box;
  float score = 0;
  std::optional<std::uint64_t> track_id;
  std::optional<bool> predicted;
  std::vector<Keypoint> keypoints;
};

// The detector's person class: the label "person" in any letter case.
constexpr bool is_person_label(std::string_view label) { return ascii_iequals(label, "person"); }

struct ObjectDetection {
  std::optional<std::uint64_t> track_id;
  std::string label;
  NormalizedBox box;
  std::string detector_source = "yolox";
  float score = 0;
  std::optional<bool> predicted;
};

struct PoseSubject {
  std::optional<std::uint64_t> track_id;
  NormalizedBox box;
  std::optional<NormalizedBox> head_box;
  std::optional<NormalizedBox> torso_box;
  float score = 0;
  bool trackable = false;
  std::optional<bool> predicted;
};

// How one image sits in a detector input slot: scaled by `scale` and placed
// at (pad_x, pad_y) of the slot.
struct InputTransform {
  float scale = 1;
  float pad_x = 0, pad_y = 0;
  std::uint32_t source_width = 0, source_height = 0;
};

}  // namespace hx::vision
