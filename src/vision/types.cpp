/*
 * Turns kinds, devices and errors into text for logs and records.
 */
#include "vision/types.h"

#include <fmt/format.h>

namespace hx::vision {

std::string_view kind_text(VisionModelKind kind) {
  switch (kind) {
    case VisionModelKind::Face: return "Face";
    case VisionModelKind::YoloX: return "YoloX";
    case VisionModelKind::Pose: return "Pose";
  }
  // Reached only by a value outside the enumerators, such as a cast from 3.
  return "Unknown";
}

std::string_view device_name(VisionDevice device) {
  // Any value other than Cpu gets the DirectX name.
  return device == VisionDevice::Cpu ? "Cpu" : "DirectXHighPerformance";
}

std::string_view device_record_text(VisionDevice device) {
  return device == VisionDevice::Cpu ? "cpu" : "directx-high-performance";
}

std::string VisionError::display() const { return fmt::format("{}: {}", code, text); }

}  // namespace hx::vision
