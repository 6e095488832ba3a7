/*
 * Splits a frame into overlapping square tiles and cuts a tile's pixels out of packed RGB.
 * tile_grid chooses the side, takes the origins along each axis from tile_positions and pairs them
 * up, keeping every square both in pixels and in frame fractions. An empty grid means that a
 * single tile already covers the frame.
 */
#include "video/smart_crop/preprocess/tiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hx::video {

std::vector<std::uint32_t> tile_positions(std::uint32_t length, std::uint32_t tile) {
  if (tile >= length) return {0};
  const std::uint64_t range = length - tile;
  // Neighbouring origins lie at most four fifths of a tile apart: a tile of 640 gives a step of
  // 512.
  const float step_f = std::round(0.8f * static_cast<float>(tile));
  const std::uint64_t step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(step_f));
  // Rounding up keeps each gap within the step. For length 1920 and tile 640 the range is 1280, n
  // is 3, and the origins are 0, 426, 853 and 1280.
  const std::uint64_t n = std::max<std::uint64_t>(1, (range + step - 1) / step);
  std::vector<std::uint32_t> out;
  out.reserve(n + 1);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(i * range / n));
  out.push_back(static_cast<std::uint32_t>(range));
  return out;
}

std::vector<DetectorTile> tile_grid(std::uint32_t width, std::uint32_t height) {
  // A zero dimension still gives a side of 1, so the tile is never empty.
  const std::uint32_t side = std::min(std::max(std::min(width, height), 1u), kDetectorInputSide);
  const auto xs = tile_positions(width, side);
  const auto ys = tile_positions(height, side);
  if (xs.size() == 1 && ys.size() == 1) return {};
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float t = static_cast<float>(side);
  std::vector<DetectorTile> out;
  out.reserve(xs.size() * ys.size());
  for (std::uint32_t x : xs) {
    for (std::uint32_t y : ys) {
      out.push_back({x, y, side, side, {static_cast<float>(x) / w, static_cast<float>(y) / h, t / w, t / h}});
    }
  }
  return out;
}

std::vector<std::uint8_t> crop_rgb_tile(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                                        const PixelRect& rect) {
  const std::size_t row = std::size_t{rect.width} * 3;
  std::vector<std::uint8_t> out(row * rect.height);
  for (std::uint32_t r = 0; r < rect.height; ++r) {
    // Widening to size_t before multiplying keeps the byte offset of a large frame from wrapping
    // in 32 bits.
    const std::size_t from = ((std::size_t{rect.y} + r) * frame_width + rect.x) * 3;
    std::memcpy(out.data() + r * row, frame.data() + from, row);
  }
  return out;
}

}  // namespace hx::video
