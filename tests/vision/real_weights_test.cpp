// The object grid decoding on the real outputs of the shared YOLOX-Nano
// model on messi5.jpg. Skipped when the weights are absent.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/jpeg_image.h"
#include "support/onnx_models.h"
#include "support/test_support.h"
#include "video/image/resize.h"
#include "vision/backend.h"
#include "vision/contracts.h"
#include "vision/face.h"
#include "vision/input.h"
#include "vision/yolox.h"

namespace {

namespace fs = std::filesystem;
using namespace hx::vision;

// The image scaled into the top-left of a `size` square slot, as `fill` lays it out.
std::vector<float> slot_input(const hx::test::Image& img, std::uint32_t size, float pad,
                              void (*fill)(const RgbWindow&, std::span<float>, std::uint32_t), SlotPlacement& p) {
  // The caller gets this placement back through `p` and needs it later, since `slot_transform`
  // turns it into the mapping from slot pixels back to photo coordinates.
  p = detector_placement(img.width, img.height, size);
  std::vector<std::uint8_t> scaled(static_cast<size_t>(p.width) * p.height * 3);
  EXPECT_TRUE(hx::video::resize_rgb(img.rgb, img.width, img.height, p.width, p.height, scaled));
  // The whole slot starts at the pad value, so whatever the scaled image does not cover keeps it.
  std::vector<float> input(3 * static_cast<size_t>(size) * size, pad);
  fill({scaled, p.width, 0, 0, p.width, p.height}, input, size);
  return input;
}

TEST(RealWeights, TheObjectGridDecodingFindsThePersonAndTheBall) {
  auto weights = hx::test::shared_model("yolox_nano.onnx");
  auto photo = hx::test::shared_model("messi5.jpg");
  if (!weights || !photo) GTEST_SKIP() << "yolox_nano.onnx or messi5.jpg is not in the shared models folder";
  auto img = hx::test::decode_jpeg(*photo);
  ASSERT_TRUE(img);
  SlotPlacement p;
  auto input = slot_input(*img, 416, kYoloxPadValue, fill_yolox_input_slot, p);
  std::vector<std::int64_t> shape{1, 3, 416, 416};
  std::vector<std::vector<float>> outputs;
  auto model =
      open_vision_model({VisionModelKind::YoloX, *weights, std::nullopt, "images", {"output"}, shape, input}, outputs);
  // These checks are fatal because `outputs[0]` is indexed below, and it is filled while the model
  // is opened with the sample input.
  ASSERT_TRUE(model) << model.error().display();
  ASSERT_EQ(outputs.size(), 1u);
  // Side 416 gives grids of 52, 26 and 13 cells, so 2704 + 676 + 169 = 3549 rows are expected.
  ASSERT_EQ(outputs[0].size(), yolox_row_count(416) * kYoloxValuesPerRow);

  // Only the two classes under test get their own name. A detection of another class becomes
  // "other" and cannot raise either score.
  std::vector<std::string> labels(80, "other");
  labels[0] = "person";
  labels[32] = "sports ball";
  std::uint64_t skipped = 0;
  auto found = decode_yolox_rows(outputs[0], 416, labels, slot_transform(p, img->width, img->height), skipped);
  auto best = [&](const std::string& label) {
    // With no detection of the label this stays 0, so the range check fails instead of reading an
    // empty list.
    float s = 0;
    for (const auto& d : found)
      if (d.label == label) s = std::max(s, d.score);
    return s;
  };
  EXPECT_NEAR(best("person"), 0.86f, 0.08f);
  EXPECT_NEAR(best("sports ball"), 0.90f, 0.08f);
  EXPECT_GT(skipped, yolox_row_count(416) / 2) << "most rows lie below the objectness gate";
}

}  // namespace
