// The batch input tensor pads only what changed between batches: after any
// sequence of placements and clears, the slots a batch reads must equal a
// tensor padded whole and filled afresh. As in the workers, a batch of one
// image reads one slot and any larger batch reads them all, so slots left
// stale by a one-slot batch must be padded when a larger batch reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video/smart_crop/workers/slot_input.h"

namespace hx::video {
namespace {

FrameJob frame(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  FrameJob f;
  f.width = w;
  f.height = h;
  f.pixels.resize(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<std::uint8_t>(shade + i % 7);
  return f;
}

struct Item {
  std::uint32_t w, h;
  std::optional<PixelRect> crop;
};

TEST(DetectorBatchInput, EqualsAFreshlyPaddedTensorAfterEveryBatch) {
  constexpr float kPad = -0.5f;
  // Batches in sequence: one slot first, full frames of several shapes, a
  // crop, fewer slots than before, and an empty batch.
  const std::vector<std::vector<Item>> batches{
      {{1280, 720, {}}},
      {{640, 640, {}}, {1280, 720, {}}, {320, 640, {}}},
      {{1920, 1080, {}}},
      {{720, 1280, {}}, {1920, 1080, {}}},
      {{1920, 1080, PixelRect{100, 50, 400, 300}}, {640, 640, {}}, {64, 36, {}}},
      {},
      {{1920, 1080, {}}, {1920, 1080, {}}},
  };
  // The models' own 640 and a small side of stand-in models.
  for (const std::uint32_t side : {vision::kDetectorSize, 96u}) {
    SCOPED_TRACE("side " + std::to_string(side));
    const std::size_t slot_values = std::size_t{3} * side * side;
    DetectorBatchInput input(3, kPad, side);
    std::vector<std::uint8_t> scaling(std::size_t{side} * side * 3);
    std::uint8_t shade = 1;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const std::size_t read = batches[b].size() <= 1 ? 1 : 3;
      std::vector<float> expected(read * slot_values, kPad);
      input.clear_between(batches[b].size(), read);
      for (std::size_t k = 0; k < batches[b].size(); ++k) {
        const Item& it = batches[b][k];
        const FrameJob f = frame(it.w, it.h, shade += 40);
        const auto placed = input.place(k, f, it.crop, scaling, vision::fill_face_input_slot);
        std::span<float> slot(expected.data() + k * slot_values, slot_values);
        const auto fresh = fill_slot(f, it.crop, scaling, vision::fill_face_input_slot, slot, side);
        EXPECT_EQ(placed.scale, fresh.scale);
        EXPECT_EQ(
            placed.scale,
            vision::detector_placement(it.crop ? it.crop->width : it.w, it.crop ? it.crop->height : it.h, side).scale);
      }
      const auto tensor = input.tensor(read);
      ASSERT_EQ(tensor.size(), expected.size());
      std::size_t differing = 0;
      for (std::size_t i = 0; i < expected.size(); ++i) differing += tensor[i] != expected[i];
      EXPECT_EQ(differing, 0u) << "batch " << b;
    }
  }
}

}  // namespace
}  // namespace hx::video
