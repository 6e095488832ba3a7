#pragma once
// Filling one square detector input slot (640 × 640 for the models we ship)
// from a sample frame or a tile of it, shared by the face worker and the
// object batches.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "video/smart_crop/plumbing/channels.h"
#include "video/smart_crop/vision_error.h"
#include "vision/input.h"
#include "vision/types.h"

namespace hx::video {

using SlotFill = void (*)(const vision::RgbWindow&, std::span<float>, std::uint32_t);

// Places the frame (or its crop) into the top-left corner of a slot of three
// `side` × `side` planes, scaled to fit the slot: read straight from the
// frame when no scaling is needed; a whole frame resampled once into its
// shared placed copy, a crop cut out and resampled into `scaling` (at least
// side × side × 3 bytes). The rest of the slot keeps what it held.
vision::InputTransform fill_slot(const FrameJob& frame, const std::optional<PixelRect>& crop,
                                 std::span<std::uint8_t> scaling, SlotFill fill, std::span<float> slot,
                                 std::uint32_t side = vision::kDetectorSize);

// The input tensor of a detector batch: `slots` slots of three `side` × `side`
// planes, everything outside the images placed in it at the pad value. Each
// slot remembers the corner its last image covered, so a batch pads again
// only what a smaller image leaves uncovered and the slots it leaves empty,
// instead of the whole tensor. A slot's memory is padded only when a batch
// first reaches it, so slots a run never uses are never touched.
class DetectorBatchInput {
 public:
  DetectorBatchInput(std::size_t slots, float pad, std::uint32_t side = vision::kDetectorSize);

  // Places the frame (or its crop) into slot k as fill_slot does.
  vision::InputTransform place(std::size_t k, const FrameJob& frame, const std::optional<PixelRect>& crop,
                               std::span<std::uint8_t> scaling, SlotFill fill);
  // Pads the slots in [from, upto) that hold an image. Slots from `upto` on
  // keep what they hold: a batch that reads only the first `upto` slots
  // never sees them, and a later batch that reads them pads them first.
  void clear_between(std::size_t from, std::size_t upto);
  // The first `slots` slots.
  std::span<const float> tensor(std::size_t slots);
  std::uint32_t side() const { return side_; }

 private:
  struct Corner {
    std::uint32_t width = 0, height = 0;
  };
  void pad_beyond(std::size_t k, Corner keep);
  void make_ready(std::size_t slots);
  std::size_t slot_values() const { return std::size_t{3} * side_ * side_; }

  std::uint32_t side_;
  std::size_t slots_;
  struct HugeFree {
    std::size_t bytes = 0;
    void operator()(float* p) const;
  };
  std::unique_ptr<float[], HugeFree> values_;  // on 2 MiB pages where free; left unwritten beyond the ready slots
  std::size_t ready_ = 0;                      // slots padded so far
  std::vector<Corner> covered_;
  float pad_;
};

// Whole microseconds and milliseconds since a time point.
std::uint64_t micros_since(std::chrono::steady_clock::time_point start);
std::uint64_t millis_since(std::chrono::steady_clock::time_point start);

}  // namespace hx::video
