#pragma once
// Sample pixels: packing a scaled RGB24 frame into rows without padding, and
// turning packed pixels into display orientation.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/huge_pages.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace hx::video {

// width × 3 bytes of each of `height` rows of the frame's first plane into
// `out` (a byte vector, resized to fit), reusing its storage. The size is the
// frame's own (the caller's obligation).
template <class Bytes>
void frame_to_packed_rgb_into(const AVFrame& frame, std::uint32_t width, std::uint32_t height, Bytes& out) {
  const std::size_t row = std::size_t{width} * 3;
  const auto line = static_cast<std::size_t>(frame.linesize[0]);
  out.resize(row * height);
  for (std::uint32_t i = 0; i < height; ++i) std::copy_n(frame.data[0] + i * line, row, out.data() + i * row);
}

struct PackedRgb {
  PictureBytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Rotation codes: 0 none, 1 a quarter turn clockwise, 2 a half turn, 3 three
// quarter turns clockwise. Codes 1 and 3 swap the size. A buffer shorter than
// width × 3 × height gives an empty buffer of the unchanged size.
PackedRgb rotate_packed_rgb(PictureBytes pixels, std::uint32_t width, std::uint32_t height, std::uint8_t rotation);

}  // namespace hx::video
