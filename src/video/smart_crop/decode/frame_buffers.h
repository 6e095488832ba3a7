#pragma once
// Sample pixels: packing a scaled RGB24 frame into rows without padding, and
// turning packed pixels into display orientation.

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace hx::video {

// width × 3 bytes of each of `height` rows of the frame's first plane into
// `out` (resized to fit), reusing its storage. The size is the frame's own
// (the caller's obligation).
void frame_to_packed_rgb_into(const AVFrame& frame, std::uint32_t width, std::uint32_t height,
                              std::vector<std::uint8_t>& out);

struct PackedRgb {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Rotation codes: 0 none, 1 a quarter turn clockwise, 2 a half turn, 3 three
// quarter turns clockwise. Codes 1 and 3 swap the size. A buffer shorter than
// width × 3 × height gives an empty buffer of the unchanged size.
PackedRgb rotate_packed_rgb(std::vector<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                            std::uint8_t rotation);

}  // namespace hx::video
