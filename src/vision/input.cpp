#include "vision/input.h"

#include <algorithm>
#include <cmath>

#include "vision/geometry.h"

namespace hx::vision {
namespace {

// Writes the window into the slot's three planes: plane k gets channel
// order[k] of every pixel as (value + add) × mul.
void fill_planes(const RgbWindow& w, std::span<float> slot, std::uint32_t size, const int (&order)[3], float add,
                 float mul) {
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  for (std::uint32_t y = 0; y < w.height; ++y) {
    const std::uint8_t* src = w.pixels.data() + ((static_cast<std::size_t>(w.y0) + y) * w.stride + w.x0) * 3;
    float* row = slot.data() + static_cast<std::size_t>(y) * size;
    for (int k = 0; k < 3; ++k) {
      float* dst = row + k * plane;
      const std::uint8_t* p = src + order[k];
      for (std::uint32_t x = 0; x < w.width; ++x, p += 3) dst[x] = (static_cast<float>(*p) + add) * mul;
    }
  }
}

}  // namespace

SlotPlacement detector_placement(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  SlotPlacement p;
  const float size = static_cast<float>(side);
  p.scale = std::fmin(size / static_cast<float>(width), size / static_cast<float>(height));
  p.width = scaled_side(static_cast<float>(width) * p.scale, side);
  p.height = scaled_side(static_cast<float>(height) * p.scale, side);
  return p;
}

InputTransform slot_transform(const SlotPlacement& p, std::uint32_t source_width, std::uint32_t source_height) {
  return InputTransform{p.scale, 0, 0, source_width, source_height};
}

void fill_face_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size) {
  fill_planes(window, slot, size, {0, 1, 2}, -127.5f, 0.0078125f);
}

void fill_yolox_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size) {
  fill_planes(window, slot, size, {2, 1, 0}, 0.0f, 1.0f);
}

}  // namespace hx::vision
