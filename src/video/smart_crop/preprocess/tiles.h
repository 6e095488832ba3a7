#pragma once
// Detector inputs: overlapping square tiles of a frame for the recovery
// passes and tile crops out of a shared frame (slot fills are in vision/input.h).
// Packed RGB means width × 3 bytes a row, rows back to back.

#include <cstdint>
#include <span>
#include <vector>

#include "video/smart_crop/detector_source.h"
#include "vision/input.h"

namespace hx::video {

// Side of one detector input slot.
inline constexpr std::uint32_t kDetectorInputSide = vision::kDetectorSize;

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

}  // namespace hx::video
