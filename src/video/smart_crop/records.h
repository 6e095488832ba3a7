#pragma once
// Small records shared by the analysis's stages: boxes and points as
// fractions of the frame, and the devices and detectors that produced them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hx::video {

// Top-left corner and size as fractions of the frame's width and height.
struct NormalizedBox {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  bool operator==(const NormalizedBox&) const = default;
};

struct Keypoint {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const Keypoint&) const = default;
};

// Where a vision model ran.
enum class VisionDevice { DirectXHighPerformance, Cpu };

// "directx-high-performance" or "cpu"
std::string_view vision_device_text(VisionDevice device);
std::optional<VisionDevice> vision_device_from_text(std::string_view text);

// Which detector found a subject.
enum class DetectorSource { YoloX, Pose };

// The spool spelling: "yoloX" or "pose".
std::string_view detector_source_text(DetectorSource source);
std::optional<DetectorSource> detector_source_from_text(std::string_view text);

}  // namespace hx::video
