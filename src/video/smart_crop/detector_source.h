#pragma once
// Small records shared by the analysis's stages: boxes and points as
// fractions of the frame, and the devices and detectors that produced them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vision/types.h"

namespace hx::video {

// Boxes, points and devices are the vision module's records.
using vision::Keypoint;
using vision::NormalizedBox;
using vision::VisionDevice;

// Reads "directx-high-performance" or "cpu" (vision::device_record_text).
std::optional<VisionDevice> vision_device_from_text(std::string_view text);

// Which detector found a subject.
enum class DetectorSource { YoloX, Pose };

// The spool spelling: "yoloX" or "pose".
std::string_view detector_source_text(DetectorSource source);
std::optional<DetectorSource> detector_source_from_text(std::string_view text);

}  // namespace hx::video
