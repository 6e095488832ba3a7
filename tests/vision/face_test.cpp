// SCRFD decoding on synthetic output tensors and the weighted suppression.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/scrfd_tensors.h"
#include "vision/face.h"

namespace {

using namespace hx::vision;
using hx::test::scrfd_outputs;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Describes one synthetic anchor for put(). The stride_index 0, 1 or 2 stands for stride 8, 16 or
// 32. Within that grid, r and c give the cell, a picks one of its two anchors and b the batch slot
// it is written to. The distances and keypoint offset are in cells, not pixels.
struct Anchor {
  int stride_index;
  std::size_t r, c, a, b;
  float score;
  std::array<float, 4> dist;
  std::array<float, 2> kp0;  // offset of the first keypoint, in cells
};

void put(std::vector<std::vector<float>>& out, std::uint32_t batch, const Anchor& x, std::uint32_t side = 640) {
  // The grid side shrinks with the stride: 640 / 8 = 80 cells for stride_index 0, then 40 and 20.
  std::size_t n = side / (8u << x.stride_index);
  // Slots are interleaved inside each cell, with the two anchors innermost. Row 10, column 20,
  // anchor 1 with a batch of 1 gives (820 * 1 + 0) * 2 + 1 = 1641; row 5, column 7 of the
  // stride-16 grid in slot 1 of 8 gives (207 * 8 + 1) * 2 = 3314.
  std::size_t i = ((x.r * n + x.c) * batch + x.b) * 2 + x.a;
  out[x.stride_index][i] = x.score;
  // Outputs 0 to 2 hold scores, 3 to 5 four side distances per anchor, and 6 to 8 five keypoint
  // pairs, hence the factors 4 and 10.
  for (int k = 0; k < 4; ++k) out[3 + x.stride_index][4 * i + k] = x.dist[k];
  out[6 + x.stride_index][10 * i] = x.kp0[0];
  out[6 + x.stride_index][10 * i + 1] = x.kp0[1];
}

const InputTransform kSquare{1.0f, 0, 0, 640, 640};

// The first case, worked through: cell (20, 10) at stride 8 is centred on pixel (160, 80).
// Distances 2, 3, 4, 5 put the sides at 144, 56, 192 and 120, so x is 144 / 640 = 0.225 and the
// width 48 / 640 = 0.075. The keypoint offset (1, 0.5) lands on (168, 84), which is (0.2625,
// 0.13125).
TEST(ScrfdDecoding, DecodesOneAnchorAtEachStrideIntoFrameFractions) {
  struct Case {
    const char* what;
    // The slot to decode is separate from anchor.b, so a case can put a strong anchor in slot 3,
    // decode slot 2 and expect nothing.
    std::uint32_t batch, slot;
    Anchor anchor;
    InputTransform t;
    std::optional<NormalizedBox> box;  // none: no face
    // Clamped like the box: in the border case 608 + 5 * 32 = 768 lies outside 640 and becomes 1.
    Keypoint kp0;
  } cases[] = {
      {"stride 8, second anchor",
       1,
       0,
       {0, 10, 20, 1, 0, 0.9f, {2, 3, 4, 5}, {1, 0.5f}},
       kSquare,
       NormalizedBox{0.225f, 0.0875f, 0.075f, 0.1f},
       {0.2625f, 0.13125f}},
      {"stride 16, slot 1 of 8",
       8,
       1,
       {1, 5, 7, 0, 1, 0.6f, {1, 1, 1, 1}, {0, 0}},
       kSquare,
       NormalizedBox{0.15f, 0.1f, 0.05f, 0.05f},
       {0.175f, 0.125f}},
      {"stride 32 clamped at the border",
       1,
       0,
       {2, 19, 19, 0, 0, 0.7f, {1, 1, 3, 3}, {5, 5}},
       kSquare,
       NormalizedBox{0.9f, 0.9f, 0.1f, 0.1f},
       {1, 1}},
      {"a scaled 1920 x 1080 frame",
       1,
       0,
       {0, 10, 20, 0, 0, 0.8f, {2, 2, 2, 2}, {0, 0}},
       InputTransform{1.0f / 3, 0, 0, 1920, 1080},
       NormalizedBox{0.225f, 0.17777778f, 0.05f, 0.08888889f},
       {0.25f, 0.22222222f}},
      {"score just below 0.5", 1, 0, {0, 10, 20, 0, 0, 0.4999f, {2, 2, 2, 2}, {0, 0}}, kSquare, std::nullopt, {}},
      {"a NaN score", 1, 0, {0, 10, 20, 0, 0, kNaN, {2, 2, 2, 2}, {0, 0}}, kSquare, std::nullopt, {}},
      {"negative and NaN side distances give no width",
       1,
       0,
       {0, 10, 20, 0, 0, 0.9f, {-1, 2, kNaN, 2}, {0, 0}},
       kSquare,
       std::nullopt,
       {}},
      {"a NaN keypoint", 1, 0, {0, 10, 20, 0, 0, 0.9f, {2, 2, 2, 2}, {kNaN, 0}}, kSquare, std::nullopt, {}},
      {"another slot's anchor", 8, 2, {0, 10, 20, 0, 3, 0.9f, {2, 2, 2, 2}, {0, 0}}, kSquare, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = scrfd_outputs(c.batch);
    // Just this anchor is set, so exactly one face is expected, or none when the case spoils it.
    put(out, c.batch, c.anchor);
    auto faces = decode_scrfd(out, c.batch, c.slot, c.t);
    ASSERT_TRUE(faces) << faces.error().display();
    if (!c.box) {
      EXPECT_TRUE(faces->empty());
      continue;
    }
    ASSERT_EQ(faces->size(), 1u);
    const auto& f = (*faces)[0];
    EXPECT_NEAR(f.box.x, c.box->x, 1e-6);
    EXPECT_NEAR(f.box.y, c.box->y, 1e-6);
    EXPECT_NEAR(f.box.width, c.box->width, 1e-6);
    EXPECT_NEAR(f.box.height, c.box->height, 1e-6);
    // Exact equality holds because the score is passed through unchanged, while the coordinates go
    // through arithmetic and need a tolerance.
    EXPECT_EQ(f.score, c.anchor.score);
    ASSERT_EQ(f.keypoints.size(), 5u);
    EXPECT_NEAR(f.keypoints[0].x, c.kp0.x, 1e-6);
    EXPECT_NEAR(f.keypoints[0].y, c.kp0.y, 1e-6);
    EXPECT_FALSE(f.track_id);
    EXPECT_FALSE(f.predicted);
  }
}

TEST(ScrfdDecoding, ContractFaultsAreTensorContractErrors) {
  struct Case {
    const char* what;
    // Damages otherwise valid outputs in place, so each error comes from that one change.
    std::function<void(std::vector<std::vector<float>>&)> spoil;
    std::uint32_t slot;
    const char* message;
  } cases[] = {
      {"eight outputs", [](auto& o) { o.pop_back(); }, 0, "SCRFD output count changed"},
      {"short stride-16 scores", [](auto& o) { o[1].pop_back(); }, 0,
       "tensor_contract_mismatch: invalid SCRFD stride-16 output length"},
      {"long stride-32 keypoints", [](auto& o) { o[8].push_back(0); }, 0,
       "tensor_contract_mismatch: invalid SCRFD stride-32 output length"},
      {"slot beyond the batch", [](auto&) {}, 1, "tensor_contract_mismatch: invalid SCRFD output or batch index"},
  };
  for (const auto& c : cases) {
    auto out = scrfd_outputs(1);
    c.spoil(out);
    // Slots count from 0, so slot 1 of a batch of 1 is already out of range.
    auto r = decode_scrfd(out, 1, c.slot, kSquare);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.message);
    EXPECT_STREQ(r.error().code, codes::kTensorContractMismatch);
  }
}

TEST(ScrfdDecoding, TheInputSideSetsTheGrids) {
  // A 64-pixel input has grids of 8, 4 and 2 cells; outputs of a 640-pixel
  // input do not fit it.
  auto out = scrfd_outputs(1, 64);
  // The grid has 64 / 16 = 4 cells a side, so the centre is (48, 32) and one cell each way spans x
  // 32 to 64 and y 16 to 48. put() must get the same side as the tensors, or its index would be
  // worked out for another grid.
  put(out, 1, {1, 2, 3, 0, 0, 0.9f, {1, 1, 1, 1}, {0, 0}}, 64);
  auto faces = decode_scrfd(out, 1, 0, InputTransform{1.0f, 0, 0, 64, 64}, 64);
  ASSERT_TRUE(faces) << faces.error().display();
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_NEAR((*faces)[0].box.x, 0.5f, 1e-6);  // column 3 of stride 16, one cell wide each way
  EXPECT_NEAR((*faces)[0].box.y, 0.25f, 1e-6);
  EXPECT_NEAR((*faces)[0].box.width, 0.5f, 1e-6);
  auto wrong = decode_scrfd(scrfd_outputs(1), 1, 0, kSquare, 64);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "tensor_contract_mismatch: invalid SCRFD stride-8 output length");
}

// Puts all keypoints on one spot, (kx, 0.25), so a test can follow a merged or mapped keypoint by
// looking at the first.
FaceDetection face(NormalizedBox box, float score, std::size_t keypoints = 5, float kx = 0.5f) {
  FaceDetection f;
  f.box = box;
  f.score = score;
  for (std::size_t k = 0; k < keypoints; ++k) f.keypoints.push_back({kx, 0.25f});
  return f;
}

// Scores of a cluster are averaged plainly: 0.9 and 0.7 give 0.8. In the anchor case, the box at
// 0.3 overlaps the anchor by 0.7 / 1.3 = 0.54 and joins. The one at 0.6 reaches just 0.4 / 1.6 =
// 0.25 against the anchor and stays, although it overlaps the joined box by 0.54.
TEST(WeightedSuppression, MergesClustersAroundTheirAnchor) {
  const NormalizedBox unit{0.1f, 0.1f, 0.2f, 0.2f};
  struct Case {
    const char* what;
    std::vector<FaceDetection> in;
    std::vector<float> scores;           // of the output, in order
    std::vector<std::size_t> keypoints;  // counts of the output
  } cases[] = {
      {"empty", {}, {}, {}},
      {"IoU exactly 0.4 merges", {face({0, 0, 5, 1}, 0.9f), face({0, 0, 2, 1}, 0.7f)}, {0.8f}, {5}},
      {"zero areas never merge",
       {face({0.1f, 0.1f, 0, 0.2f}, 0.9f), face({0.1f, 0.1f, 0, 0.2f}, 0.8f)},
       {0.9f, 0.8f},
       {5, 5}},
      {"members are tested against the anchor only",
       {face({0, 0, 1, 1}, 0.9f), face({0.3f, 0, 1, 1}, 0.8f), face({0.6f, 0, 1, 1}, 0.7f)},
       {0.85f, 0.7f},
       {5, 5}},
      {"the smallest keypoint count is kept", {face(unit, 0.9f, 5), face(unit, 0.8f, 3)}, {0.85f}, {3}},
      {"a member without keypoints", {face(unit, 0.9f, 5), face(unit, 0.8f, 0)}, {0.85f}, {0}},
      {"ordered by score, highest first",
       {face({0, 0, 0.1f, 0.1f}, 0.6f), face({0.5f, 0.5f, 0.1f, 0.1f}, 0.9f)},
       {0.9f, 0.6f},
       {5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = blaze_weighted_nms(c.in);
    ASSERT_EQ(out.size(), c.scores.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i].score, c.scores[i], 1e-6);
      EXPECT_EQ(out[i].keypoints.size(), c.keypoints[i]);
    }
  }
}

// Coordinates are weighted by score, x being (0.09 + 0.084) / 1.6 = 0.10875, but the score itself
// is the plain mean 0.8; weighting it too would give 0.8125. A merged face stands for no single
// track, so the marks of its strongest member do not carry over.
TEST(WeightedSuppression, AMergedFaceAveragesByScoreAndDropsTrackingMarks) {
  auto a = face({0.1f, 0.1f, 0.2f, 0.2f}, 0.9f, 5, 0.4f);
  auto b = face({0.12f, 0.1f, 0.2f, 0.2f}, 0.7f, 5, 0.6f);
  a.track_id = 3;
  a.predicted = true;
  auto out = blaze_weighted_nms({a, b});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].score, 0.8f, 1e-6);
  EXPECT_NEAR(out[0].box.x, (0.1f * 0.9f + 0.12f * 0.7f) / 1.6f, 1e-6);
  EXPECT_NEAR(out[0].keypoints[0].x, (0.4f * 0.9f + 0.6f * 0.7f) / 1.6f, 1e-6);
  EXPECT_FALSE(out[0].track_id);
  EXPECT_FALSE(out[0].predicted);

  // A face that merges with nothing keeps its track id and predicted flag.
  auto lone = blaze_weighted_nms({a});
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].track_id, 3u);
  EXPECT_EQ(lone[0].predicted, true);
}

// Tile fractions are scaled by the tile's size and shifted by its origin: x becomes 0.5 + 0.2 *
// 0.5 = 0.6. Sizes are scaled without the shift, and keypoints move like the box origin.
TEST(WeightedSuppression, TileFacesMoveIntoTheFrame) {
  std::vector<FaceDetection> faces{face({0.2f, 0.4f, 0.1f, 0.2f}, 0.9f, 1, 0.5f)};
  map_faces_to_frame(faces, {0.5f, 0.25f, 0.5f, 0.5f});
  EXPECT_NEAR(faces[0].box.x, 0.6f, 1e-6);
  EXPECT_NEAR(faces[0].box.y, 0.45f, 1e-6);
  EXPECT_NEAR(faces[0].box.width, 0.05f, 1e-6);
  EXPECT_NEAR(faces[0].box.height, 0.1f, 1e-6);
  EXPECT_NEAR(faces[0].keypoints[0].x, 0.75f, 1e-6);
  EXPECT_NEAR(faces[0].keypoints[0].y, 0.375f, 1e-6);
}

}  // namespace
