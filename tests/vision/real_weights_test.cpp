// The decoders on real network outputs: the shared SCRFD face model and the
// YOLOX-Nano object model on messi5.jpg. Skipped when the weights are absent.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>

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

struct Image {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0, height = 0;
};

std::optional<Image> decode_jpeg(const fs::path& path) {
  std::string bytes = hx::test::read_file(path);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  std::optional<Image> out;
  if (tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &sub, &space) == 0) {
    Image img{std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 3), static_cast<std::uint32_t>(w),
              static_cast<std::uint32_t>(h)};
    if (tjDecompress2(tj, data, bytes.size(), img.rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) out = std::move(img);
  }
  tjDestroy(tj);
  return out;
}

// The image scaled into the top-left of a `size` square slot, as `fill` lays it out.
std::vector<float> slot_input(const Image& img, std::uint32_t size, float pad,
                              void (*fill)(const RgbWindow&, std::span<float>, std::uint32_t), SlotPlacement& p) {
  p = detector_placement(img.width, img.height, size);
  std::vector<std::uint8_t> scaled(static_cast<size_t>(p.width) * p.height * 3);
  EXPECT_TRUE(hx::video::resize_rgb(img.rgb, img.width, img.height, p.width, p.height, scaled));
  std::vector<float> input(3 * static_cast<size_t>(size) * size, pad);
  fill({scaled, p.width, 0, 0, p.width, p.height}, input, size);
  return input;
}

TEST(RealWeights, TheFaceModelFindsTheOneFaceOfTheImage) {
  auto weights = hx::test::shared_model("scrfd_2.5g_kps.onnx");
  auto photo = hx::test::shared_model("messi5.jpg");
  if (!weights || !photo) GTEST_SKIP() << "scrfd_2.5g_kps.onnx or messi5.jpg is not in the shared models folder";
  hx::test::TempDir dir;
  ASSERT_TRUE(hx::test::run_model_generator({"--rename-face", weights->string(), (dir / "face.onnx").string()}));
  auto img = decode_jpeg(*photo);
  ASSERT_TRUE(img);

  SlotPlacement p;
  auto input = slot_input(*img, 640, kFacePadValue, fill_face_input_slot, p);
  const auto& c = contract(VisionModelKind::Face);
  std::vector<std::int64_t> shape{1, 3, 640, 640};
  std::vector<std::vector<float>> outputs;
  auto model = open_vision_model({VisionModelKind::Face, dir / "face.onnx", std::nullopt, c.input_name,
                                  {c.output_names.begin(), c.output_names.end()}, shape, input},
                                 outputs);
  ASSERT_TRUE(model) << model.error().text();
  auto faces = decode_scrfd(outputs, 1, 0, slot_transform(p, img->width, img->height));
  ASSERT_TRUE(faces) << faces.error().text();
  ASSERT_EQ(faces->size(), 1u);
  const auto& f = (*faces)[0];
  // The best anchor scores about 0.8; the merged face carries the mean of
  // its cluster's scores.
  float best = 0;
  for (int s = 0; s < 3; ++s) best = std::max(best, *std::max_element(outputs[s].begin(), outputs[s].end()));
  EXPECT_NEAR(best, 0.8f, 0.05f);
  EXPECT_GE(f.score, 0.5f);
  EXPECT_LE(f.score, best);
  const float w = static_cast<float>(img->width), h = static_cast<float>(img->height);
  const float x1 = f.box.x * w, y1 = f.box.y * h, x2 = (f.box.x + f.box.width) * w, y2 = (f.box.y + f.box.height) * h;
  EXPECT_NEAR(x1, 225, 6);
  EXPECT_NEAR(y1, 89, 6);
  EXPECT_NEAR(x2, 256, 6);
  EXPECT_NEAR(y2, 131, 6);
  ASSERT_EQ(f.keypoints.size(), 5u);
  for (const auto& k : f.keypoints) {
    EXPECT_GE(k.x, f.box.x);
    EXPECT_LE(k.x, f.box.x + f.box.width);
    EXPECT_GE(k.y, f.box.y);
    EXPECT_LE(k.y, f.box.y + f.box.height);
  }
}

TEST(RealWeights, TheObjectGridDecodingFindsThePersonAndTheBall) {
  auto weights = hx::test::shared_model("yolox_nano.onnx");
  auto photo = hx::test::shared_model("messi5.jpg");
  if (!weights || !photo) GTEST_SKIP() << "yolox_nano.onnx or messi5.jpg is not in the shared models folder";
  auto img = decode_jpeg(*photo);
  ASSERT_TRUE(img);
  SlotPlacement p;
  auto input = slot_input(*img, 416, kYoloxPadValue, fill_yolox_input_slot, p);
  std::vector<std::int64_t> shape{1, 3, 416, 416};
  std::vector<std::vector<float>> outputs;
  auto model = open_vision_model(
      {VisionModelKind::YoloX, *weights, std::nullopt, "images", {"output"}, shape, input}, outputs);
  ASSERT_TRUE(model) << model.error().text();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].size(), yolox_row_count(416) * kYoloxValuesPerRow);

  std::vector<std::string> labels(80, "other");
  labels[0] = "person";
  labels[32] = "sports ball";
  std::uint64_t skipped = 0;
  auto found = decode_yolox_rows(outputs[0], 416, labels, slot_transform(p, img->width, img->height), skipped);
  auto best = [&](const std::string& label) {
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
