/*
 * Turns packed RGB24 pixels by quarter turns, walking the source row by row and computing where
 * each pixel lands in a newly allocated output.
 */
#include "video/smart_crop/decode/frame_buffers.h"

#include <utility>

namespace hx::video {

PackedRgb rotate_packed_rgb(PictureBytes pixels, std::uint32_t width, std::uint32_t height, std::uint8_t rotation) {
  if (rotation == 0) return {std::move(pixels), width, height};
  const bool swap = rotation == 1 || rotation == 3;
  const std::uint32_t out_w = swap ? height : width;
  const std::uint32_t out_h = swap ? width : height;
  const std::size_t count = std::size_t{width} * height;
  // Checked before the loop, because src then steps through count * 3 bytes with no further bounds
  // test.
  if (pixels.size() < count * 3) return {{}, width, height};
  PictureBytes out(count * 3, 0);
  const std::uint8_t* src = pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, src += 3) {
      std::size_t tx = 0, ty = 0;
      switch (rotation) {
        // In a 4 x 2 picture, source pixel (3, 0) gets tx 1 and ty 3, the bottom right of the 2 x
        // 4 output.
        case 1:
          tx = height - 1 - y;
          ty = x;
          break;
        case 2:
          tx = width - 1 - x;
          ty = height - 1 - y;
          break;
        default:
          tx = y;
          ty = width - 1 - x;
          break;
      }
      std::uint8_t* dst = out.data() + (ty * out_w + tx) * 3;
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }
  return {std::move(out), out_w, out_h};
}

}  // namespace hx::video
