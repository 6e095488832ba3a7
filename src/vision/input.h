#pragma once
// Detector input tensors: where an image goes in a 640 × 640 slot, and the
// slot fills of the face model (normalised RGB planes) and of the YOLOX
// model (raw BGR planes).

#include <cstdint>
#include <span>

#include "vision/types.h"

namespace hx::vision {

inline constexpr std::uint32_t kDetectorSize = 640;
inline constexpr std::size_t kDetectorSlotValues = 3 * 640 * 640;  // 1,228,800
// The normalised value of a black pixel, the face input's padding.
inline constexpr float kFacePadValue = -0.99609375f;
inline constexpr float kYoloxPadValue = 114.0f;

// The size an image of w × h takes in a slot: scaled by min(640 / w, 640 / h)
// (enlarged as well as reduced), each side rounded half away from zero and
// held between 1 and 640, at the slot's top-left corner.
struct SlotPlacement {
  float scale = 1;
  std::uint32_t width = 1, height = 1;
};
SlotPlacement detector_placement(std::uint32_t width, std::uint32_t height, std::uint32_t size = kDetectorSize);

// The transform of a placement: pads 0, the source's own size.
InputTransform slot_transform(const SlotPlacement& p, std::uint32_t source_width, std::uint32_t source_height);

// A window of a packed RGB24 image: `width` × `height` pixels from (x0, y0)
// of an image whose rows are `stride` pixels long.
struct RgbWindow {
  std::span<const std::uint8_t> pixels;
  std::uint32_t stride = 0;
  std::uint32_t x0 = 0, y0 = 0;
  std::uint32_t width = 0, height = 0;
};

// Writes the window into the slot's top-left corner as three planes red,
// green, blue of (value − 127.5) × 0.0078125; the rest of the slot is kept.
// A slot is three planes of size × size values.
void fill_face_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size = kDetectorSize);

// Writes the window into the slot's top-left corner as three planes blue,
// green, red of the raw byte values; the rest of the slot is kept.
void fill_yolox_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size = kDetectorSize);

// Sets n floats from p to `value`, straight to memory past the caches where
// the processor allows it: for the padding of detector slots, which the
// model reads only once the batch is whole.
void pad_floats(float* p, std::size_t n, float value);

// The two fills in plain C++, which the ones above use where the processor
// has no AVX2 (they run vectorised otherwise); both write the same values.
namespace portable {
void fill_face_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size = kDetectorSize);
void fill_yolox_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size = kDetectorSize);
}  // namespace portable

}  // namespace hx::vision
