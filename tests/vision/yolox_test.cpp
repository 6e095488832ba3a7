// YOLOX decoding on synthetic output rows.

#include <gtest/gtest.h>

#include <limits>

#include "vision/yolox.h"

namespace {

using namespace hx::vision;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds "class0", "class1" and so on, then renames index 0, so a label in a result tells which
// class index was decoded. `n` must be at least 1 because `l[0]` is written unconditionally.
std::vector<std::string> labels(std::size_t n = 80) {
  std::vector<std::string> l;
  for (std::size_t i = 0; i < n; ++i) l.push_back("class" + std::to_string(i));
  l[0] = "person";
  return l;
}

// One prediction in the model's own units: `x` and `y` are offsets in cells from grid cell (gx,
// gy), and the sizes are logarithms of a multiple of the stride. Stride 8, cell 10, offset 0.5 and
// log size 0 give a centre at (10 + 0.5) * 8 = 84 and a width of 8, so the box runs from 80 to 88.
struct Row {
  std::uint32_t stride, gx, gy;
  float x, y, log_w, log_h, objectness;
  std::uint32_t cls;
  float class_score;
  float other_class = -1;  // when set, class cls + 1 gets this score too
};

// One image of zeros (every row below the gate) with the given rows set.
std::vector<float> image(std::initializer_list<Row> rows) {
  std::vector<float> v(kYoloxFloatsPerImage, 0.0f);
  for (const auto& r : rows) {
    // Rows are stored grid after grid: 80 * 80 = 6400 rows for stride 8, then 40 * 40 = 1600 for
    // stride 16, then 20 * 20 = 400 for stride 32, which makes 8400.
    std::size_t base = r.stride == 8 ? 0 : r.stride == 16 ? 6400 : 8000;
    std::size_t grid = 640 / r.stride;
    // Cells run row by row within a grid. Stride 16 with cell (3, 4) is row 6400 + 4 * 40 + 3 =
    // 6563.
    float* p = v.data() + (base + r.gy * grid + r.gx) * kYoloxValuesPerRow;
    p[0] = r.x;
    p[1] = r.y;
    p[2] = r.log_w;
    p[3] = r.log_h;
    p[4] = r.objectness;
    p[5 + r.cls] = r.class_score;
    // The neighbouring class must still exist, so `cls` may be at most 78 when this score is set.
    if (r.other_class >= 0) p[5 + r.cls + 1] = r.other_class;
  }
  return v;
}

// Scale 1 and a 640 by 640 source, so a normalized box is just the input pixels divided by 640.
const InputTransform kSquare{1.0f, 0, 0, 640, 640};

// Each case sets one row and leaves the other 8399 at zero objectness, so the skipped count shows
// whether that row passed the gate, and the labels show whether it survived the later checks.
TEST(YoloxDecoding, GatesScoresAndBoxesRowByRow) {
  struct Case {
    const char* what;
    std::vector<float> out;
    InputTransform lb;
    // Counts only rows stopped by the objectness gate. A row that passes and is dropped later,
    // such as one with score 0.5 * 0.19 = 0.095 or a NaN box, still leaves 8399.
    std::uint64_t skipped;
    std::vector<std::string> labels_found;
    // Checked only when set. In the scale 0.5 case the centre is x = 320 and the width 32, so the
    // box spans 304 to 336 in the input, 608 to 672 in the source, and 608 / 1280 = 0.475 with
    // width 64 / 1280 = 0.05.
    std::optional<NormalizedBox> first_box;
  } cases[] = {
      {"objectness 0.1 with class 1.0 stays",
       image({{8, 10, 10, 0.5f, 0.5f, 0, 0, 0.1f, 0, 1.0f}}),
       kSquare,
       8399,
       {"person"},
       NormalizedBox{80.0f / 640, 80.0f / 640, 8.0f / 640, 8.0f / 640}},
      {"objectness 0.0999 is skipped and counted",
       image({{8, 10, 10, 0.5f, 0.5f, 0, 0, 0.0999f, 0, 1.0f}}),
       kSquare,
       8400,
       {},
       std::nullopt},
      {"a score of 0.095 is dropped, not counted",
       image({{8, 10, 10, 0.5f, 0.5f, 0, 0, 0.5f, 3, 0.19f}}),
       kSquare,
       8399,
       {},
       std::nullopt},
      {"equal class scores: the higher index wins",
       image({{16, 3, 4, 0, 0, 0, 0, 0.9f, 4, 0.8f, 0.8f}}),
       kSquare,
       8399,
       {"class5"},
       std::nullopt},
      {"the size exponent is clamped at 20",
       image({{32, 10, 10, 0.5f, 0.5f, 100, 100, 0.9f, 0, 0.9f}}),
       kSquare,
       8399,
       {"person"},
       NormalizedBox{0, 0, 1, 1}},
      {"a box past the right edge is clamped",
       image({{8, 79, 5, 0.5f, 0.5f, 2, 0, 0.9f, 0, 0.9f}}),
       InputTransform{1.0f, 0, 0, 640, 640},
       8399,
       {"person"},
       std::nullopt},
      {"a box wholly in the fill area is dropped",
       image({{8, 10, 70, 0.5f, 0.5f, 0, 0, 0.9f, 0, 0.9f}}),
       InputTransform{1.0f, 0, 0, 640, 360},
       8399,
       {},
       std::nullopt},
      {"scale 0.5 maps input x 320 of a 1280 px source to 0.5",
       image({{32, 10, 0, 0, 0.5f, 0, 0, 0.9f, 0, 0.9f}}),
       InputTransform{0.5f, 0, 0, 1280, 720},
       8399,
       {"person"},
       NormalizedBox{0.475f, 0, 0.05f, 32.0f / 0.5f / 720}},
      {"NaN objectness counts as below the gate",
       image({{8, 1, 1, 0.5f, 0.5f, 0, 0, kNaN, 0, 0.9f}}),
       kSquare,
       8400,
       {},
       std::nullopt},
      {"a NaN class score is dropped",
       image({{8, 1, 1, 0.5f, 0.5f, 0, 0, 0.9f, 0, kNaN}}),
       kSquare,
       8399,
       {},
       std::nullopt},
      {"a NaN box is dropped", image({{8, 1, 1, kNaN, 0.5f, 0, 0, 0.9f, 0, 0.9f}}), kSquare, 8399, {}, std::nullopt},
  };
  const auto names = labels();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<float>> outputs{c.out};
    // Starting at 5 shows that the decoder adds to the caller's counter and does not reset it.
    std::uint64_t skipped = 5;
    auto r = decode_yolox_output(outputs, 0, kYoloxFloatsPerImage, names, c.lb, skipped);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(skipped, 5 + c.skipped);
    // Fatal, because the loop below indexes `labels_found` by the result's positions.
    ASSERT_EQ(r->size(), c.labels_found.size());
    for (std::size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ((*r)[i].label, c.labels_found[i]);
      EXPECT_EQ((*r)[i].detector_source, "yolox");
      EXPECT_FALSE((*r)[i].track_id);
      EXPECT_FALSE((*r)[i].predicted);
      const auto& b = (*r)[i].box;
      // The small allowance covers float rounding when a box is clamped to the right edge.
      EXPECT_LE(b.x + b.width, 1.0f + 1e-6f);
    }
    if (c.first_box) {
      // A case with `first_box` must also list a label, so that the size check above guarantees an
      // element here.
      const auto& b = (*r)[0].box;
      EXPECT_NEAR(b.x, c.first_box->x, 1e-6);
      EXPECT_NEAR(b.y, c.first_box->y, 1e-6);
      EXPECT_NEAR(b.width, c.first_box->width, 1e-6);
      EXPECT_NEAR(b.height, c.first_box->height, 1e-6);
    }
  }
}

TEST(YoloxDecoding, SuppressesWithinAClassOnlyAndKeepsAtMostAHundred) {
  const auto names = labels();
  // Two nearly equal boxes (IoU about 0.9) in two classes, then in one.
  for (bool same_class : {false, true}) {
    // The centres are 20.5 * 8 = 164 and 20.55 * 8 = 164.4, and both boxes are about 21.7 pixels
    // wide, so they overlap almost completely. Only the class decides whether the second one is
    // suppressed.
    auto out = image({{8, 20, 20, 0.5f, 0.5f, 1, 1, 0.9f, 2, 0.9f},
                      {8, 21, 20, -0.45f, 0.5f, 1, 1, 0.9f, same_class ? 2u : 7u, 0.8f}});
    std::vector<std::vector<float>> outputs{out};
    std::uint64_t skipped = 0;
    auto r = decode_yolox_output(outputs, 0, kYoloxFloatsPerImage, names, kSquare, skipped);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), same_class ? 1u : 2u);
    // The survivor is the stronger box, 0.9 * 0.9 = 0.81 against 0.9 * 0.8 = 0.72.
    EXPECT_NEAR((*r)[0].score, 0.81f, 1e-6);
  }
  // 150 separate boxes of one class: the 100 best remain, best first.
  std::vector<float> many(kYoloxFloatsPerImage, 0.0f);
  // The log sizes stay 0, so each box is 8 pixels wide with an 8 pixel gap to the next. Boxes in
  // neighbouring grid rows only touch, so nothing is suppressed and the limit alone cuts the list.
  for (std::uint32_t k = 0; k < 150; ++k) {
    float* p = many.data() + (k * 2) * kYoloxValuesPerRow;  // stride 8, every second cell of the first rows
    p[0] = 0.5f;
    p[1] = 0.5f;
    p[4] = 1.0f;
    // Scores rise with `k` from 0.2 to 0.945, so the best hundred are k = 149 down to k = 50, the
    // opposite of their order in the tensor.
    p[5] = 0.2f + static_cast<float>(k) / 200.0f;
  }
  std::vector<std::vector<float>> outputs{many};
  std::uint64_t skipped = 0;
  auto r = decode_yolox_output(outputs, 0, kYoloxFloatsPerImage, names, kSquare, skipped);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 100u);
  EXPECT_NEAR(r->front().score, 0.2f + 149.0f / 200.0f, 1e-6);
  EXPECT_NEAR(r->back().score, 0.2f + 50.0f / 200.0f, 1e-6);
}

// Two images lie back to back in one tensor, the first without detections. Reading the wrong one
// would swap the expected sizes, and the shared counter adds up over both calls.
TEST(YoloxDecoding, ReadsTheImageOfItsBatchIndex) {
  const auto names = labels();
  std::vector<float> two = image({});
  auto second = image({{8, 10, 10, 0.5f, 0.5f, 0, 0, 0.9f, 0, 0.9f}});
  two.insert(two.end(), second.begin(), second.end());
  std::vector<std::vector<float>> outputs{two};
  std::uint64_t skipped = 0;
  EXPECT_EQ(decode_yolox_output(outputs, 0, kYoloxFloatsPerImage, names, kSquare, skipped)->size(), 0u);
  EXPECT_EQ(decode_yolox_output(outputs, 1, kYoloxFloatsPerImage, names, kSquare, skipped)->size(), 1u);
  EXPECT_EQ(skipped, 8400u + 8399u);
}

TEST(YoloxDecoding, AWrongRowCountOrAShortLabelTableIsAContractError) {
  struct Case {
    // With 85 values per row, 713915 is one row short of 714000 and 714085 is one row too many.
    // The last case has the right size but one label too few.
    std::size_t per_image, labels;
  } cases[] = {{713915, 80}, {714085, 80}, {714000, 79}};
  for (const auto& c : cases) {
    std::vector<std::vector<float>> outputs{std::vector<float>(c.per_image, 0.0f)};
    std::uint64_t skipped = 0;
    auto r = decode_yolox_output(outputs, 0, c.per_image, labels(c.labels), kSquare, skipped);
    ASSERT_FALSE(r) << c.per_image << " " << c.labels;
    EXPECT_EQ(r.error().text, "tensor_contract_mismatch: invalid YOLOX output or label count");
    EXPECT_STREQ(r.error().code, codes::kTensorContractMismatch);
    // A rejected tensor must leave the counter untouched.
    EXPECT_EQ(skipped, 0u);
  }
}

TEST(YoloxDecoding, TheInputSideSetsTheRowCount) {
  // A 64-pixel input has 64 + 16 + 4 rows; the 640-pixel row count does not fit it.
  const std::size_t rows = yolox_row_count(64);
  ASSERT_EQ(rows, 84u);
  std::vector<float> small(rows * kYoloxValuesPerRow, 0.0f);
  // The 64 stride 8 rows come first, and the stride 16 grid is 4 cells wide, so this is row 64 + 9
  // = 73.
  float* p = small.data() + (64 + 2 * 4 + 1) * kYoloxValuesPerRow;  // stride 16, cell (1, 2)
  p[4] = 0.9f;
  p[5 + 3] = 0.9f;
  std::vector<std::vector<float>> outputs{small};
  std::uint64_t skipped = 0;
  // The last argument is the input side. The other tests leave it out and get the 640 pixel
  // layout.
  auto r = decode_yolox_output(outputs, 0, small.size(), labels(), InputTransform{1.0f, 0, 0, 64, 64}, skipped, 64);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].label, "class3");
  EXPECT_EQ(skipped, rows - 1);
  outputs = {std::vector<float>(kYoloxFloatsPerImage, 0.0f)};
  // The full 8400 rows are refused here because side 64 calls for 84.
  EXPECT_FALSE(decode_yolox_output(outputs, 0, kYoloxFloatsPerImage, labels(), kSquare, skipped, 64));
}

}  // namespace
