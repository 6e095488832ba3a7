#include "vision/input.h"

#include <algorithm>
#include <cmath>

#include "vision/geometry.h"

namespace hx::vision {
namespace {

// Calls put(plane offset of the pixel, r, g, b) for every pixel of the window.
template <class Put>
void for_each_pixel(const RgbWindow& w, std::uint32_t size, Put put) {
  for (std::uint32_t y = 0; y < w.height; ++y) {
    const std::uint8_t* src = w.pixels.data() + ((static_cast<std::size_t>(w.y0) + y) * w.stride + w.x0) * 3;
    const std::size_t row = static_cast<std::size_t>(y) * size;
    for (std::uint32_t x = 0; x < w.width; ++x, src += 3) put(row + x, src[0], src[1], src[2]);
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
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  float* red = slot.data();
  float* green = red + plane;
  float* blue = green + plane;
  for_each_pixel(window, size, [&](std::size_t i, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    red[i] = (static_cast<float>(r) - 127.5f) * 0.0078125f;
    green[i] = (static_cast<float>(g) - 127.5f) * 0.0078125f;
    blue[i] = (static_cast<float>(b) - 127.5f) * 0.0078125f;
  });
}

void fill_yolox_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size) {
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  float* blue = slot.data();
  float* green = blue + plane;
  float* red = green + plane;
  for_each_pixel(window, size, [&](std::size_t i, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    blue[i] = static_cast<float>(b);
    green[i] = static_cast<float>(g);
    red[i] = static_cast<float>(r);
  });
}

}  // namespace hx::vision
