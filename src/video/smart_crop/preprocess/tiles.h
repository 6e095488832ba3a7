#pragma once
// Detector inputs: overlapping square tiles of a frame for the recovery
// passes, tile crops out of a shared frame, and the YOLOX input slot fill.
// Packed RGB means width × 3 bytes a row, rows back to back.

#include <cstdint>
#include <span>
#include <vector>

#include "video/smart_crop/records.h"

namespace hx::video {

// Side of one detector input slot, and the floats of one YOLOX slot
// (blue, green, red planes of 640 × 640).
inline constexpr std::uint32_t kDetectorInputSide = 640;
inline constexpr std::size_t kYoloxSlotFloats = 3u * kDetectorInputSide * kDetectorInputSide;

struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// One square tile of a W × H frame; `region` is the same square in fractions
// of the frame (computed in single precision).
struct DetectorTile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  NormalizedBox region;

  PixelRect rect() const { return {x, y, width, height}; }
};

// How one image was placed into a detector slot: scaled by `scale` into the
// slot's top-left corner (the pads are always 0).
struct InputTransform {
  float scale = 1.0f;
  float pad_x = 0.0f;
  float pad_y = 0.0f;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

// Origins of tiles of side `tile` along an axis of `length`: evenly spread
// from 0 to length − tile with at least a fifth of a tile of overlap; one
// origin 0 when one tile covers the axis.
std::vector<std::uint32_t> tile_positions(std::uint32_t length, std::uint32_t tile);

// Tiles of side min(W, H, 640), by x origin then y origin; empty when one tile
// covers the whole frame.
std::vector<DetectorTile> tile_grid(std::uint32_t width, std::uint32_t height);

// The rectangle's pixels out of a packed frame of `frame_width` pixels a row.
// The rectangle lies inside the frame (the caller's obligation).
std::vector<std::uint8_t> crop_rgb_tile(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                                        const PixelRect& rect);

// Writes the width × height window at (x0, y0) of a packed image (`stride`
// pixels a row) into the top-left corner of one YOLOX slot: blue into plane 0,
// green into plane 1, red into plane 2, raw byte values as floats. The rest of
// the slot is left as it is. The window lies inside the source and is at most
// 640 × 640 (the caller's obligation).
void fill_yolox_input_slot(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride, std::uint32_t x0, std::uint32_t y0, std::span<float> slot);

}  // namespace hx::video
