/*
 * Reads device names and converts detector names both ways by exact, case-sensitive match; unknown
 * text gives an empty optional, not a default.
 */
#include "video/smart_crop/detector_source.h"

namespace hx::video {

std::optional<VisionDevice> vision_device_from_text(std::string_view text) {
  if (text == "directx-high-performance") return VisionDevice::DirectXHighPerformance;
  if (text == "cpu") return VisionDevice::Cpu;
  return std::nullopt;
}

std::string_view detector_source_text(DetectorSource source) {
  return source == DetectorSource::YoloX ? "yoloX" : "pose";
}

// Accepts exactly what detector_source_text writes, so the two must change together.
std::optional<DetectorSource> detector_source_from_text(std::string_view text) {
  if (text == "yoloX") return DetectorSource::YoloX;
  if (text == "pose") return DetectorSource::Pose;
  return std::nullopt;
}

}  // namespace hx::video
