#include "video/smart_crop/workers/slot_input.h"

#include "video/image/resize.h"
#include "video/smart_crop/preprocess/tiles.h"

namespace hx::video {

vision::InputTransform fill_slot(const FrameJob& frame, const std::optional<PixelRect>& crop,
                                 std::span<std::uint8_t> scaling, SlotFill fill, std::span<float> slot) {
  const PixelRect source = crop ? *crop : PixelRect{0, 0, frame.width, frame.height};
  const auto placement = vision::detector_placement(source.width, source.height);
  if (placement.width == source.width && placement.height == source.height) {
    fill({frame.pixels, frame.width, source.x, source.y, source.width, source.height}, slot, vision::kDetectorSize);
  } else {
    std::vector<std::uint8_t> cut;
    std::span<const std::uint8_t> pixels = frame.pixels;
    if (crop) {
      cut = crop_rgb_tile(frame.pixels, frame.width, *crop);
      pixels = cut;
    }
    auto dst = scaling.first(static_cast<std::size_t>(placement.width) * placement.height * 3);
    // The sizes come from the frame and the placement, so the resize cannot
    // refuse them.
    (void)resize_rgb(pixels, source.width, source.height, placement.width, placement.height, dst);
    fill({dst, placement.width, 0, 0, placement.width, placement.height}, slot, vision::kDetectorSize);
  }
  return vision::slot_transform(placement, source.width, source.height);
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace hx::video
