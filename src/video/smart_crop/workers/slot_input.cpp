/*
 * Writes a picture into the top-left corner of a square float slot and keeps the rest of a batch
 * tensor at its pad value. For each image the batch class first pads a slot that has never been
 * used, then wipes what the previous image leaves outside the new corner, and then has the pixels
 * written over that corner. The recorded corner of each slot links these steps: it must cover all
 * the image data the slot holds, or old pixels would stay in the padding. Slots and recorded
 * corners carry over from batch to batch.
 */
#include "video/smart_crop/workers/slot_input.h"

#include <algorithm>

#include "core/huge_pages.h"
#include "video/smart_crop/preprocess/shrink.h"
#include "video/smart_crop/preprocess/tiles.h"
#include "vision/input.h"
#include "vision/motion.h"

namespace hx::video {

vision::InputTransform fill_slot(const FrameJob& frame, const std::optional<PixelRect>& crop,
                                 std::span<std::uint8_t> scaling, SlotFill fill, std::span<float> slot,
                                 std::uint32_t side) {
  const PixelRect source = crop ? *crop : PixelRect{0, 0, frame.width, frame.height};
  const auto placement = vision::detector_placement(source.width, source.height, side);
  if (placement.width == source.width && placement.height == source.height) {
    fill({frame.pixels, frame.width, source.x, source.y, source.width, source.height}, slot, side);
  } else if (!crop && frame.placed) {
    // The copy is sized by whichever caller comes first and read below with each caller's own
    // placement, so callers sharing a frame must use the same side. call_once makes a second
    // thread wait until the pixels are complete.
    PlacedFrame& placed = *frame.placed;
    std::call_once(placed.made, [&] {
      placed.pixels.resize(static_cast<std::size_t>(placement.width) * placement.height * 3);
      // The object worker's motion grid reads every second row of the
      // sample: it takes each band while the resampling has it in the cache.
      std::optional<vision::LumaGridRows> luma;
      // The grid needs at least one pixel per cell and a full three bytes per pixel; otherwise
      // luma stays empty and the frame is only resampled.
      if (frame.width >= vision::kMotionColumns && frame.height >= vision::kMotionRows &&
          frame.pixels.size() >= std::size_t{frame.width} * frame.height * 3)
        luma.emplace(frame.width, frame.height);
      const auto rows_read = [&](std::uint32_t from, std::uint32_t to) {
        if (luma) luma->add(frame.pixels, from, to);
      };
      // The grid is stored after a successful resize, so a refused one cannot publish a partly fed
      // grid.
      if (shrink_rgb(frame.pixels, source.width, source.height, placement.width, placement.height, placed.pixels,
                     rows_read) &&
          luma)
        placed.luma = luma->grid();
    });
    fill({placed.pixels, placement.width, 0, 0, placement.width, placement.height}, slot, side);
  } else {
    // Declared outside the branch because pixels may view it until the resize below has run.
    std::vector<std::uint8_t> cut;
    std::span<const std::uint8_t> pixels = frame.pixels;
    if (crop) {
      cut = crop_rgb_tile(frame.pixels, frame.width, *crop);
      pixels = cut;
    }
    // scaling must hold the whole placement, since first() does not shorten the request: 640 × 360
    // needs 691,200 bytes.
    auto dst = scaling.first(static_cast<std::size_t>(placement.width) * placement.height * 3);
    // The sizes come from the frame and the placement, so the resize cannot
    // refuse them.
    (void)shrink_rgb(pixels, source.width, source.height, placement.width, placement.height, dst);
    fill({dst, placement.width, 0, 0, placement.width, placement.height}, slot, side);
  }
  // A crop passes its own size but not its offset, so the transform knows nothing of where the
  // tile lies in the frame.
  return vision::slot_transform(placement, source.width, source.height);
}

// Freeing needs the byte count again, so the deleter carries the same product that was allocated.
void DetectorBatchInput::HugeFree::operator()(float* p) const { free_huge_aligned(p, bytes); }

// A batch of eight 640 × 640 slots is 39 MB, each page of it first touched
// by the padding: on huge pages that is 20 faults instead of 9,600.
DetectorBatchInput::DetectorBatchInput(std::size_t slots, float pad, std::uint32_t side)
    : side_(side),
      slots_(slots),
      values_(static_cast<float*>(allocate_huge_aligned(slots * slot_values() * sizeof(float))),
              HugeFree{slots * slot_values() * sizeof(float)}),
      covered_(slots),
      pad_(pad) {}

// ready_ only grows: with one slot ready, a request for eight pads the seven after it and leaves
// the first alone.
void DetectorBatchInput::make_ready(std::size_t slots) {
  slots = std::min(slots, slots_);
  if (slots <= ready_) return;
  vision::pad_floats(values_.get() + ready_ * slot_values(), (slots - ready_) * slot_values(), pad_);
  ready_ = slots;
}

// With side 640, an old 640 × 360 image and a new 360 × 640 one, the kept corner is 360 × 360:
// each of the 360 rows gets 280 pad values and nothing is left below.
void DetectorBatchInput::pad_beyond(std::size_t k, Corner keep) {
  const Corner old = covered_[k];
  const std::size_t side = side_, plane = side * side;
  float* slot = values_.get() + k * slot_values();
  const std::uint32_t kept_rows = std::min(keep.height, old.height);
  const std::uint32_t kept_width = std::min(keep.width, old.width);
  for (int c = 0; c < 3; ++c) {
    float* rows = slot + c * plane;
    // Beside the kept corner: the rest of each of its rows.
    if (kept_width < old.width)
      for (std::uint32_t y = 0; y < kept_rows; ++y)
        vision::pad_floats(rows + y * side + kept_width, old.width - kept_width, pad_);
    // Below it: whole rows of the old image, one run when they span the slot.
    if (old.width == side_) {
      vision::pad_floats(rows + kept_rows * side, (old.height - kept_rows) * side, pad_);
    } else {
      for (std::uint32_t y = kept_rows; y < old.height; ++y) vision::pad_floats(rows + y * side, old.width, pad_);
    }
  }
  // The overlap is what remains of the old image; keeping an empty corner records 0 × 0, so a
  // second clearing writes nothing.
  covered_[k] = {kept_width, kept_rows};
}

vision::InputTransform DetectorBatchInput::place(std::size_t k, const FrameJob& frame,
                                                 const std::optional<PixelRect>& crop, std::span<std::uint8_t> scaling,
                                                 SlotFill fill) {
  const PixelRect source = crop ? *crop : PixelRect{0, 0, frame.width, frame.height};
  const auto placement = vision::detector_placement(source.width, source.height, side_);
  // The memory starts unwritten, and pad_beyond repairs just the old corner, so the slot must be
  // padded in full first. k must be below the slot count, because make_ready caps its argument but
  // the pointer below is not capped.
  make_ready(k + 1);
  pad_beyond(k, {placement.width, placement.height});
  std::span<float> slot(values_.get() + k * slot_values(), slot_values());
  covered_[k] = {placement.width, placement.height};
  return fill_slot(frame, crop, scaling, fill, slot, side_);
}

// Stops at ready_: later slots hold no image and get their padding from make_ready.
void DetectorBatchInput::clear_between(std::size_t from, std::size_t upto) {
  for (std::size_t k = from; k < std::min(upto, ready_); ++k) pad_beyond(k, {});
}

std::span<const float> DetectorBatchInput::tensor(std::size_t slots) {
  make_ready(slots);
  return {values_.get(), std::min(slots, slots_) * slot_values()};
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// The cast drops the fraction, so 1,999 microseconds count as 1 millisecond.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace hx::video
