#pragma once
// Filling one 640 × 640 detector input slot from a sample frame or a tile of
// it, shared by the face worker and the object batches.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video/smart_crop/pipeline/setup/channels.h"
#include "video/smart_crop/vision_error.h"
#include "vision/input.h"
#include "vision/types.h"

namespace hx::video {

using SlotFill = void (*)(const vision::RgbWindow&, std::span<float>, std::uint32_t);

// Places the frame (or its crop) into the slot's top-left corner, scaled so
// its longer side is 640: read straight from the frame when no scaling is
// needed, else cut out (for a crop) and resampled into `scaling` (at least
// 640 × 640 × 3 bytes). The rest of the slot keeps what it held.
vision::InputTransform fill_slot(const FrameJob& frame, const std::optional<PixelRect>& crop,
                                 std::span<std::uint8_t> scaling, SlotFill fill, std::span<float> slot);

// Whole microseconds and milliseconds since a time point.
std::uint64_t micros_since(std::chrono::steady_clock::time_point start);
std::uint64_t millis_since(std::chrono::steady_clock::time_point start);

}  // namespace hx::video
