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
  const int c0 = order[0], c1 = order[1], c2 = order[2];
  for (std::uint32_t y = 0; y < w.height; ++y) {
    const std::uint8_t* src = w.pixels.data() + ((static_cast<std::size_t>(w.y0) + y) * w.stride + w.x0) * 3;
    float* d0 = slot.data() + static_cast<std::size_t>(y) * size;
    float* d1 = d0 + plane;
    float* d2 = d1 + plane;
    // One pass over the row's pixels writes all three planes.
    for (std::uint32_t x = 0; x < w.width; ++x, src += 3) {
      d0[x] = (static_cast<float>(src[c0]) + add) * mul;
      d1[x] = (static_cast<float>(src[c1]) + add) * mul;
      d2[x] = (static_cast<float>(src[c2]) + add) * mul;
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
