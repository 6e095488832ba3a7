// MoveNet letterbox and decoding, the motion signal over luma grids, and the
// detector input fills.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "support/processor_tiers.h"
#include "vision/input.h"
#include "vision/motion.h"
#include "vision/movenet.h"

namespace {

using namespace hx::vision;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares all four fields within a tolerance, since boxes are built from divisions and
// differences that rarely come out exact.
void expect_box(const NormalizedBox& got, const NormalizedBox& want, float tol = 1e-6f) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.width, want.width, tol);
  EXPECT_NEAR(got.height, want.height, tol);
}

// The longer side sets the scale: 512 / 1920 = 0.2667 makes 1080 rows into 288, and (512 - 288) /
// 2 = 112 rows of padding go above. For 4000 x 1 the height would be 0.128 and is held at 1, and
// the odd remainder 511 / 2 is rounded down to 255.
TEST(MoveNetInput, LetterboxesIntoTheCentreOf512) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::uint32_t lw, lh, px, py;
  } cases[] = {
      {1920, 1080, 0.26666667f, 512, 288, 0, 112},
      {1080, 1920, 0.26666667f, 288, 512, 112, 0},
      {4000, 1, 0.128f, 512, 1, 0, 255},
      {512, 512, 1.0f, 512, 512, 0, 0},
  };
  for (const auto& c : cases) {
    auto lb = movenet_letterbox(c.w, c.h);
    EXPECT_FLOAT_EQ(lb.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(lb.width, c.lw);
    EXPECT_EQ(lb.height, c.lh);
    EXPECT_EQ(lb.pad_x, c.px);
    EXPECT_EQ(lb.pad_y, c.py);
  }
  auto lb = movenet_letterbox(1080, 1920);
  // Filled with 200 apart from a first byte of 7, so the image's origin can be told from the rest
  // of it.
  std::vector<std::uint8_t> resized(static_cast<std::size_t>(lb.width) * lb.height * 3, 200);
  resized[0] = 7;
  // Starts at -1, which neither a pixel nor the padding can be, so a value the fill missed would
  // show.
  std::vector<float> input(kMoveNetInputValues, -1.0f);
  fill_movenet_input(resized, lb, input);
  EXPECT_EQ(input[0], 0.0f);                    // padding is black
  EXPECT_EQ(input[112 * 3], 7.0f);              // the image's first byte at pad_x
  EXPECT_EQ(input[(111 + 288 + 1) * 3], 0.0f);  // right of the image
  // The image covers columns 112 to 399 and all 512 rows, so this is the last channel of its last
  // pixel.
  EXPECT_EQ(input[(511 * 512 + 399) * 3 + 2], 200.0f);
}

// With a side of 64 the image is 64 x 36 and starts at row (64 - 36) / 2 = 14, ending at row 49.
// Row offsets must use lb.side here; a fixed 512 would put the rows in the wrong place.
TEST(MoveNetInput, ASmallInputSideLetterboxesAndFillsAtItsOwnSize) {
  auto lb = movenet_letterbox(1920, 1080, 64);
  EXPECT_EQ(lb.side, 64u);
  EXPECT_EQ(lb.width, 64u);
  EXPECT_EQ(lb.height, 36u);
  EXPECT_EQ(lb.pad_y, 14u);
  std::vector<std::uint8_t> resized(std::size_t{64} * 36 * 3, 9);
  std::vector<float> input(std::size_t{64} * 64 * 3, -1.0f);
  fill_movenet_input(resized, lb, input);
  EXPECT_EQ(input[(13 * 64 + 63) * 3], 0.0f);  // the last padding row
  EXPECT_EQ(input[14 * 64 * 3], 9.0f);         // the image's first row
  EXPECT_EQ(input[(50 * 64) * 3], 0.0f);       // below the image
}

// One output row: person box, score and 17 keypoints (y, x, score).
struct Person {
  NormalizedBox box;  // as fractions of the input
  float score;
  std::vector<std::tuple<int, float, float, float>> keypoints;  // index, x, y, score
};

// Lays out each person as 56 floats: 17 keypoints as y, x, score, then the box as top, left,
// bottom, right, and the person score last. The output has room for six people, which is also the
// most a caller may pass. Rows not used stay zero, and their score of 0 keeps them from being
// decoded.
std::vector<float> rows(std::initializer_list<Person> people) {
  std::vector<float> out(kMoveNetOutputValues, 0.0f);
  int r = 0;
  for (const auto& p : people) {
    float* row = out.data() + 56 * r++;
    for (auto [k, x, y, s] : p.keypoints) {
      row[3 * k] = y;
      row[3 * k + 1] = x;
      row[3 * k + 2] = s;
    }
    // The struct holds a corner and a size, but the row wants two corners with y before x.
    row[51] = p.box.y;
    row[52] = p.box.x;
    row[53] = p.box.y + p.box.height;
    row[54] = p.box.x + p.box.width;
    row[55] = p.score;
  }
  return out;
}

// Gives the listed keypoints one shared score and position, which is enough where a test depends
// on how many are present and not on where they lie.
std::vector<std::tuple<int, float, float, float>> points(std::initializer_list<int> ids, float score, float x = 0.5f,
                                                         float y = 0.5f) {
  std::vector<std::tuple<int, float, float, float>> v;
  for (int k : ids) v.emplace_back(k, x, y, score);
  return v;
}

// Appends the lists in argument order, so a case can mix keypoints of different scores.
template <class... V>
std::vector<std::tuple<int, float, float, float>> join(V... parts) {
  std::vector<std::tuple<int, float, float, float>> v;
  (v.insert(v.end(), parts.begin(), parts.end()), ...);
  return v;
}

// A person needs a score of at least 0.15 and four present keypoints to be decoded. To be
// trackable it also needs a higher score than 0.2 and four strong keypoints. A keypoint of 0.25 is
// present but not strong, one of 0.3 is both: three at 0.9 with two at 0.25 make five present and
// three strong, so the person is decoded but not tracked.
TEST(MoveNetDecoding, AppliesTheScoreKeypointAndTrackableRules) {
  // Scale 1 without padding on a 512 x 512 source makes input fractions and frame fractions the
  // same, so expected boxes can be written directly.
  const MoveNetLetterbox same{1.0f, 512, 512, 0, 0};
  const NormalizedBox body{0.4f, 0.2f, 0.2f, 0.6f};
  struct Case {
    const char* what;
    Person person;
    bool decoded;
    bool trackable;
    bool head;
  } cases[] = {
      {"score 0.149 is skipped", {body, 0.149f, points({0, 1, 2, 5, 6, 11, 12}, 0.9f)}, false, false, false},
      {"score 0.2 with ten strong keypoints is not trackable",
       {body, 0.2f, points({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0.9f)},
       true,
       false,
       true},
      {"three strong keypoints are not enough to track; 0.25 ones count as present",
       {body, 0.9f, join(points({0, 1, 2}, 0.9f), points({5, 6}, 0.25f))},
       true,
       false,
       true},
      {"four strong keypoints track", {body, 0.9f, points({0, 5, 6, 11}, 0.3f)}, true, true, true},
      {"fewer than four present keypoints", {body, 0.9f, points({0, 1, 2}, 0.9f)}, false, false, false},
      {"a NaN keypoint is absent",
       {body, 0.9f, join(points({0, 1, 2}, 0.9f), points({5}, 0.9f, kNaN))},
       false,
       false,
       false},
      {"a NaN person score is skipped", {body, kNaN, points({0, 1, 2, 5, 6}, 0.9f)}, false, false, false},
      {"an empty person box is skipped",
       {{0.4f, 0.2f, 0, 0.6f}, 0.9f, points({0, 1, 2, 5, 6}, 0.9f)},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<float>> out{rows({c.person})};
    auto r = decode_movenet_output(out, same, 512, 512);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), c.decoded ? 1u : 0u);
    if (!c.decoded) continue;
    const auto& s = (*r)[0];
    expect_box(s.box, body);
    EXPECT_EQ(s.trackable, c.trackable);
    EXPECT_EQ(s.head_box.has_value(), c.head);
    // Present in each decoded case, because the torso falls back to the person box when it has no
    // torso keypoints of its own.
    EXPECT_TRUE(s.torso_box);
    EXPECT_FALSE(s.track_id);
  }
}

// Boxes round keypoints grow by 0.016 at each side and 0.024 at top and bottom. Keypoints 7, 8 and
// 9 belong to neither head nor torso; they bring the first person up to the four needed for
// decoding.
TEST(MoveNetDecoding, HeadAndTorsoBoxesGrowByTheirMarginsOrFallBack) {
  const MoveNetLetterbox same{1.0f, 512, 512, 0, 0};
  const NormalizedBox body{0.4f, 0.2f, 0.2f, 0.6f};
  // One head point at (0.5, 0.3) and no torso point: head 0.032 × 0.048
  // around it, the torso from the person box.
  std::vector<std::vector<float>> out{
      rows({{body, 0.9f, join(points({0}, 0.9f, 0.5f, 0.3f), points({7, 8, 9}, 0.9f))}})};
  auto r = decode_movenet_output(out, same, 512, 512);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // A single point has no extent, so the margins alone make the box: 0.5 - 0.016 = 0.484 and a
  // width of 2 * 0.016 = 0.032.
  expect_box(*(*r)[0].head_box, {0.484f, 0.276f, 0.032f, 0.048f});
  // A fixed share of the person box: 0.2 of its width in from the left and 0.6 of it wide, 0.2 of
  // its height down and 0.45 of it high. So x is 0.4 + 0.2 * 0.2 = 0.44 and the height 0.45 * 0.6
  // = 0.27.
  expect_box(*(*r)[0].torso_box, {0.44f, 0.32f, 0.12f, 0.27f});

  // Shoulders and hips only: no head box, the torso around them.
  out = {rows({{body,
                0.9f,
                {{5, 0.45f, 0.3f, 0.9f}, {6, 0.55f, 0.3f, 0.9f}, {11, 0.45f, 0.6f, 0.9f}, {12, 0.55f, 0.6f, 0.9f}}}})};
  r = decode_movenet_output(out, same, 512, 512);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].head_box);
  // The four points span 0.45 to 0.55 and 0.3 to 0.6; with the margins that is 0.434 with a width
  // of 0.132, and 0.276 with a height of 0.348.
  expect_box(*(*r)[0].torso_box, {0.434f, 0.276f, 0.132f, 0.348f});
}

TEST(MoveNetDecoding, MapsThroughTheLetterboxAndClampsIntoThePadding) {
  auto lb = movenet_letterbox(1920, 1080);  // 512 × 288 at y 112
  // The image starts at 112 / 512 = 0.21875 of the input, so this box begins 0.1 above it, inside
  // the padding.
  const NormalizedBox in_input{0.25f, 112.0f / 512 - 0.1f, 0.5f, 0.5f};
  std::vector<std::vector<float>> out{rows({{in_input, 0.9f, points({0, 1, 5, 6}, 0.9f)}})};
  auto r = decode_movenet_output(out, lb, 1920, 1080);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const auto& b = (*r)[0].box;
  EXPECT_NEAR(b.x, 0.25f, 1e-5);
  EXPECT_EQ(b.y, 0.0f);  // reached into the top padding
  EXPECT_NEAR(b.width, 0.5f, 1e-5);
}

// A valid output is one tensor of 6 * 56 = 336 values. The cases are one value short, one tensor
// too many, and none at all.
TEST(MoveNetDecoding, TheOutputContractIsChecked) {
  const MoveNetLetterbox same{1.0f, 512, 512, 0, 0};
  struct Case {
    std::vector<std::vector<float>> out;
    const char* message;
  } cases[] = {
      {{std::vector<float>(335)}, "tensor_contract_mismatch: invalid MoveNet output length"},
      {{std::vector<float>(336), std::vector<float>(336)}, "MoveNet output count changed"},
      {{}, "MoveNet output count changed"},
  };
  for (const auto& c : cases) {
    auto r = decode_movenet_output(c.out, same, 512, 512);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.message);
    EXPECT_STREQ(r.error().code, codes::kTensorContractMismatch);
  }
}

LumaGrid flat(float v) {
  LumaGrid g;
  g.fill(v);
  return g;
}

// A fixed seed gives the same grid on each run. Neighbouring cells differ, so a shifted grid can
// be told from a still one.
LumaGrid textured(unsigned seed) {
  std::mt19937 rng(seed);
  LumaGrid g;
  for (auto& v : g) v = static_cast<float>(rng() % 200);
  return g;
}

// Takes the grid by value and returns the changed copy, leaving the base grid as it was. Values
// replace the cell and are not added to it; the index is row * 16 + column in a grid of 9 rows.
LumaGrid with(LumaGrid g, std::initializer_list<std::tuple<int, int, float>> cells) {
  for (auto [r, c, v] : cells) g[r * 16 + c] = v;
  return g;
}

// A changed cell is boxed with one cell of margin on each side: cell (4, 8) covers columns 7 to 9
// and rows 3 to 5. At an edge the margin is cut, so cell (0, 0) gives 2 x 2 cells. The strength is
// the peak change over 64, held at 1: 40 gives 0.625 and 100 gives 1.
TEST(MotionSignal, GatesOnPeakAndMedianAndBoxesTheRegion) {
  const LumaGrid base = flat(100);
  const LumaGrid tex = textured(7);
  LumaGrid panned;  // the textured grid moved one cell to the right
  // Column 0 has no source cell and gets an arbitrary 50. That edge must not count as motion
  // either, since the case expects no signal.
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 16; ++c) panned[r * 16 + c] = c == 0 ? 50.0f : tex[r * 16 + c - 1];
  // Every cell rises by 30, over the median limit of 28, so even the large change added at one
  // cell gives no signal.
  LumaGrid brighter30 = flat(130);
  struct Case {
    const char* what;
    LumaGrid prev, cur;
    // Empty when no motion should be reported. In the two neighbour cases the peak change is 100:
    // a neighbour changed by 52 joins the region and widens the box to four cells, one changed by
    // 51 does not.
    std::optional<NormalizedBox> box;
    float strength;
  } cases[] = {
      {"identical frames", base, base, std::nullopt, 0},
      {"a uniform change of 20", base, flat(120), std::nullopt, 0},
      {"a peak of 15 is below 16", base, with(base, {{4, 8, 115}}), std::nullopt, 0},
      {"a median above 28", base, with(brighter30, {{4, 8, 250}}), std::nullopt, 0},
      {"a camera pan by one cell", tex, panned, std::nullopt, 0},
      {"one moving object", base, with(base, {{4, 8, 140}}), NormalizedBox{7.0f / 16, 3.0f / 9, 3.0f / 16, 3.0f / 9},
       40.0f / 64},
      {"a neighbour at the region threshold joins", base, with(base, {{4, 8, 200}, {4, 9, 152}}),
       NormalizedBox{7.0f / 16, 3.0f / 9, 4.0f / 16, 3.0f / 9}, 1},
      {"a neighbour below it does not", base, with(base, {{4, 8, 200}, {4, 9, 151}}),
       NormalizedBox{7.0f / 16, 3.0f / 9, 3.0f / 16, 3.0f / 9}, 1},
      {"a region at the left edge", base, with(base, {{0, 0, 160}}), NormalizedBox{0, 0, 2.0f / 16, 2.0f / 9},
       60.0f / 64},
      // On a flat grid every shift explains the change equally and the first
      // one scanned (-4, -3) wins, which has no source for the bottom-right
      // cell; texture makes the still camera the only good explanation.
      {"a region at the right edge", tex, with(tex, {{8, 15, tex[8 * 16 + 15] + 60}}),
       NormalizedBox{14.0f / 16, 7.0f / 9, 2.0f / 16, 2.0f / 9}, 60.0f / 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = motion_from_grids(c.prev, c.cur);
    ASSERT_EQ(s.has_value(), c.box.has_value());
    if (!s) continue;
    expect_box(s->box, *c.box);
    // Checks the far edge as well, where errors in x and in width could add up.
    EXPECT_NEAR(s->box.x + s->box.width, c.box->x + c.box->width, 1e-6);
    EXPECT_NEAR(s->strength, c.strength, 1e-6);
  }
}

TEST(MotionSignal, LumaGridsSampleEverySecondPixelOfEverySecondRow) {
  // 32 × 18: even columns black, odd ones white; only even columns are read.
  std::vector<std::uint8_t> stripes(32 * 18 * 3);
  for (std::size_t i = 0; i < 32 * 18; ++i)
    if ((i % 32) % 2 == 1) stripes[3 * i] = stripes[3 * i + 1] = stripes[3 * i + 2] = 255;
  auto g = luma_grid(stripes, 32, 18);
  for (float v : g) EXPECT_EQ(v, 0.0f);
  std::vector<std::uint8_t> grey(32 * 18 * 3, 100);
  // The channel weights add up to 1, so grey keeps its value.
  EXPECT_EQ(luma_grid(grey, 32, 18)[0], 100.0f);
  // Pure red, green and blue weigh 3, 6 and 1 tenths.
  std::vector<std::uint8_t> red(16 * 9 * 3, 0);
  for (std::size_t i = 0; i < 16 * 9; ++i) red[3 * i] = 250;
  // 250 * 0.3 = 75.
  EXPECT_EQ(luma_grid(red, 16, 9)[0], 75.0f);
  // Moving a bright block across a grey 64 × 36 frame.
  std::vector<std::uint8_t> prev(64 * 36 * 3, 90), cur = prev;
  for (int y = 16; y < 20; ++y)
    for (int x = 32; x < 36; ++x)
      for (int k = 0; k < 3; ++k) cur[(y * 64 + x) * 3 + k] = 250;
  // Each cell covers 4 x 4 pixels here, so the block at (32, 16) fills exactly cell (4, 8). Its
  // change of 250 - 90 = 160 is more than 64, which holds the strength at 1.
  auto s = compute_motion_signal(prev, cur, 64, 36);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->box.x, 7.0f / 16, 1e-6);
  EXPECT_NEAR(s->box.y, 3.0f / 9, 1e-6);
  EXPECT_EQ(s->strength, 1.0f);
}

// The longer side becomes 640 and the other follows, rounded to the nearest pixel: 768 * 640 /
// 1366 = 359.8 gives 360. Smaller images are enlarged, 320 x 240 by 2. A side that would round to
// nothing, such as 2 * 640 / 3000 = 0.43, is held at 1.
TEST(DetectorInput, PlacesImagesAtTheTopLeftScaledToTheLongerSide) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::uint32_t pw, ph;
  } cases[] = {
      {1920, 1080, 0.33333334f, 640, 360}, {1080, 1920, 0.33333334f, 360, 640},  {640, 480, 1.0f, 640, 480},
      {320, 240, 2.0f, 640, 480},          {1366, 768, 640.0f / 1366, 640, 360}, {4000, 1, 0.16f, 640, 1},
      {640, 640, 1.0f, 640, 640},          {480, 480, 640.0f / 480, 640, 640},   {3000, 2, 640.0f / 3000, 640, 1},
  };
  for (const auto& c : cases) {
    auto p = detector_placement(c.w, c.h);
    EXPECT_FLOAT_EQ(p.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(p.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.ph) << c.w << "x" << c.h;
    auto t = slot_transform(p, c.w, c.h);
    // The image sits at the top left, so mapping back to the source has no offset to take away.
    EXPECT_EQ(t.pad_x + t.pad_y, 0.0f);
    EXPECT_FLOAT_EQ(t.scale, c.scale);
    EXPECT_EQ(std::pair(t.source_width, t.source_height), std::pair(c.w, c.h));
  }
}

TEST(DetectorInput, FillsPlanesInEachModelsOrderAndKeepsThePadding) {
  // A 4 × 3 image; the window is its 2 × 2 lower-right part.
  std::vector<std::uint8_t> img(4 * 3 * 3, 0);
  auto px = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto* p = &img[(y * 4 + x) * 3];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  // Pixel (2, 1) is the window's own (0, 0) and (3, 2) its (1, 1). Reading with the wrong origin
  // or stride would find zeros or the other pixel.
  px(2, 1, 10, 20, 30);
  px(3, 2, 255, 0, 128);
  // The second argument is the row length of the whole image, 4, and not the window's width,
  // because rows of the window are that far apart in memory.
  const RgbWindow window{img, 4, 2, 1, 2, 2};
  constexpr std::size_t plane = 640 * 640;
  struct Case {
    const char* what;
    void (*fill)(const RgbWindow&, std::span<float>, std::uint32_t);
    float pad;
    std::array<float, 3> first;  // planes 0, 1, 2 at (0, 0)
    std::array<float, 3> last;   // at (1, 1)
  } cases[] = {
      {"YOLOX: raw blue, green, red", fill_yolox_input_slot, kYoloxPadValue, {30, 20, 10}, {128, 0, 255}},
      {"face: normalised red, green, blue",
       fill_face_input_slot,
       kFacePadValue,
       {(10 - 127.5f) / 128, (20 - 127.5f) / 128, (30 - 127.5f) / 128},
       {0.99609375f, -0.99609375f, 0.00390625f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The caller pads the slot beforehand; the fills write the window's area and leave the rest to
    // that padding.
    std::vector<float> slot(kDetectorSlotValues, c.pad);
    c.fill(window, slot, kDetectorSize);
    for (int k = 0; k < 3; ++k) {
      EXPECT_FLOAT_EQ(slot[k * plane], c.first[k]);
      // Index 641 is row 1, column 1 of a 640-wide plane. For the face model 255 becomes (255 -
      // 127.5) / 128 = 0.99609375.
      EXPECT_FLOAT_EQ(slot[k * plane + 641], c.last[k]);
      EXPECT_EQ(slot[k * plane + 2], c.pad);     // right of the window
      EXPECT_EQ(slot[k * plane + 1280], c.pad);  // below it
    }
    const float before = slot[0];
    c.fill(RgbWindow{img, 4, 0, 0, 0, 0}, slot, kDetectorSize);  // an empty window writes nothing
    EXPECT_EQ(slot[0], before);
  }
}

}  // namespace

// Random pixels with runs of 0 and 255 between them.
std::vector<std::uint8_t> busy_pixels(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  // Two of every 11 bytes are extremes: bytes 0 and 1 are 0, bytes 11 and 12 are 255, and so on in
  // turn. As 11 shares no factor with 3 or with powers of two, the extremes fall on each colour
  // channel and on changing places within a vector.
  for (std::size_t i = 0; i < n; ++i) out[i] = i % 11 < 2 ? (i % 22 < 11 ? 0 : 255) : static_cast<std::uint8_t>(rng());
  return out;
}

// At every tier the processor runs.
TEST(VectorisedPaths, GiveThePortableValues) {
  hx::test::for_each_tier([](hx::cpu::Tier) {
    // Compares bits, so even 0.0 against -0.0 counts as a difference. Sizes are checked first
    // because memcmp reads a.size() values from both.
    const auto same_bits = [](std::span<const float> a, std::span<const float> b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    struct Size {
      std::uint32_t w, h;
    };
    // 16 x 9 has one pixel per cell; 17 x 10 and 641 x 361 do not divide evenly into cells and
    // leave remainders for the vector loops.
    for (const Size s : {Size{1920, 1080}, Size{1080, 1920}, Size{16, 9}, Size{17, 10}, Size{641, 361}, Size{33, 300},
                         Size{1366, 768}, Size{23, 9}}) {
      const auto px = busy_pixels(std::size_t{s.w} * s.h * 3, s.w * 31 + s.h);
      const LumaGrid fast = luma_grid(px, s.w, s.h), plain = portable::luma_grid(px, s.w, s.h);
      EXPECT_TRUE(same_bits(fast, plain)) << "luma grid " << s.w << "x" << s.h;
    }

    // Windows of an image: whole, offset, odd widths, one pixel, the tile size.
    struct Window {
      std::uint32_t stride, rows, x0, y0, w, h;
    };
    // The second and third windows end exactly at the last pixel of their images, so a vector read
    // that runs on past a row would leave the buffer there.
    const Window windows[] = {{640, 360, 0, 0, 640, 360}, {1920, 1080, 1280, 440, 640, 640},
                              {7, 5, 1, 2, 6, 3},         {1, 1, 0, 0, 1, 1},
                              {360, 640, 0, 0, 360, 640}, {29, 4, 3, 1, 17, 3},
                              {640, 1, 0, 0, 640, 1},     {9, 9, 0, 0, 9, 9}};
    using Fill = void (*)(const RgbWindow&, std::span<float>, std::uint32_t);
    // Each pair holds the dispatched fill first and the portable one it has to match second.
    const std::pair<Fill, Fill> fills[] = {{fill_face_input_slot, portable::fill_face_input_slot},
                                           {fill_yolox_input_slot, portable::fill_yolox_input_slot}};
    for (const Window& w : windows) {
      const auto px = busy_pixels(std::size_t{w.stride} * w.rows * 3, w.stride + w.x0);
      const RgbWindow window{px, w.stride, w.x0, w.y0, w.w, w.h};
      for (std::size_t f = 0; f < 2; ++f) {
        // Neither fill can produce -3: face values lie within -1 to 1 and YOLOX values are 0 to
        // 255. Comparing the whole slots therefore also shows a write outside the window by one of
        // the two.
        std::vector<float> fast(kDetectorSlotValues, -3.0f), plain = fast;
        fills[f].first(window, fast, kDetectorSize);
        fills[f].second(window, plain, kDetectorSize);
        EXPECT_TRUE(same_bits(fast, plain))
            << (f ? "YOLOX" : "face") << " fill of " << w.w << "x" << w.h << " at " << w.x0 << "," << w.y0;
      }
    }

    // Padding runs: short ones, around the vector widths, from every float
    // offset within a cache line; nothing on either side is touched.
    for (const std::size_t n : {0u, 1u, 15u, 63u, 64u, 65u, 100u, 1000u, 4099u}) {
      for (std::size_t offset = 0; offset < 16; ++offset) {
        // Aligned to 64 bytes so that the 16 offsets cover each float position in a cache line.
        // The spare 16 floats in front and behind catch writes on either side, and the longest run
        // at the largest offset still ends inside, at 15 + 4099.
        alignas(64) float values[16 + 4099 + 16];
        std::fill(std::begin(values), std::end(values), -3.0f);
        pad_floats(values + offset, n, 0.5f);
        // Differences are counted and checked once per run, which keeps a failure to one message
        // instead of thousands.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < std::size(values); ++i)
          wrong += values[i] != (i >= offset && i < offset + n ? 0.5f : -3.0f);
        EXPECT_EQ(wrong, 0u) << "pad of " << n << " at offset " << offset;
      }
    }
  });
}

// Works out each input value independently of the fill: a pixel of the resized image inside the
// letterbox, 0 outside it. Cases with padding above, at the side, nearly everywhere and not at all
// are covered.
TEST(MoveNetInput, FillClearsEverythingButTheImage) {
  hx::test::for_each_tier([](hx::cpu::Tier) {
    struct Case {
      std::uint32_t w, h;
    };
    for (const Case c : {Case{1920, 1080}, Case{1080, 1920}, Case{4000, 1}, Case{512, 512}, Case{7, 3}}) {
      const auto lb = movenet_letterbox(c.w, c.h);
      const auto resized = busy_pixels(std::size_t{lb.width} * lb.height * 3, c.w);
      // The -1 has to be gone everywhere afterwards, since padding is 0 and pixels are not
      // negative.
      std::vector<float> input(kMoveNetInputValues, -1.0f);
      fill_movenet_input(resized, lb, input);
      std::size_t wrong = 0;
      for (std::uint32_t y = 0; y < 512; ++y)
        for (std::uint32_t x = 0; x < 512; ++x)
          for (std::uint32_t k = 0; k < 3; ++k) {
            // Both ranges leave out their end, so the column at pad_x + width is already padding.
            const bool inside = x >= lb.pad_x && x < lb.pad_x + lb.width && y >= lb.pad_y && y < lb.pad_y + lb.height;
            const float want = inside ? resized[((std::size_t{y} - lb.pad_y) * lb.width + (x - lb.pad_x)) * 3 + k]
                                      : 0.0f;
            wrong += input[(std::size_t{y} * 512 + x) * 3 + k] != want;
          }
      EXPECT_EQ(wrong, 0u) << c.w << "x" << c.h;
      // Another picture of the same letterbox over it, the image alone: the
      // whole fill's values.
      const auto next = busy_pixels(resized.size(), c.w + 1);
      std::vector<float> whole(kMoveNetInputValues, -1.0f);
      fill_movenet_input(next, lb, whole);
      // Writes the image area and relies on the padding left by the earlier fill, so the input
      // must have been filled for the same letterbox. Here it still holds the previous picture,
      // all of which has to be replaced.
      fill_movenet_image(next, lb, input);
      EXPECT_TRUE(input == whole) << c.w << "x" << c.h;
      EXPECT_TRUE(same_letterbox(lb, movenet_letterbox(c.w, c.h)));
      // Swapping the sides alone would leave the 512 x 512 case unchanged; the extra 1 makes its
      // scaled width 511.
      EXPECT_FALSE(same_letterbox(lb, movenet_letterbox(c.h, c.w + 1)));
    }
  });
}

// The grid built band by band, in any order and any band heights, has the
// whole picture's values.
TEST(LumaGridRows, GivesTheGridOfTheWholePicture) {
  hx::test::for_each_tier([](hx::cpu::Tier) {
    struct Size {
      std::uint32_t w, h;
    };
    for (const Size s :
         {Size{1920, 1080}, Size{1080, 1920}, Size{16, 9}, Size{17, 10}, Size{641, 361}, Size{33, 300}}) {
      const auto px = busy_pixels(std::size_t{s.w} * s.h * 3, s.w * 17 + s.h);
      const LumaGrid whole = luma_grid(px, s.w, s.h);
      // Two separate accumulators for the same picture, so the order of one set of bands has no
      // effect on the other.
      LumaGridRows banded(s.w, s.h), uneven(s.w, s.h);
      // Each call gets the whole picture with a half-open row range; the last band is cut short
      // when the height is no multiple of 16, as with 1080 or 361 rows.
      for (std::uint32_t y = 0; y < s.h; y += 16) banded.add(px, y, std::min(s.h, y + 16));
      // Bands of 1, 2, 3 … rows from the bottom up.
      for (std::uint32_t to = s.h, n = 1; to > 0; to -= std::min(to, n), ++n) uneven.add(px, to - std::min(to, n), to);
      const LumaGrid a = banded.grid(), b = uneven.grid();
      // A byte comparison allows no rounding difference, so the result may not depend on the order
      // in which rows were added.
      EXPECT_EQ(std::memcmp(a.data(), whole.data(), sizeof whole), 0) << s.w << "x" << s.h;
      EXPECT_EQ(std::memcmp(b.data(), whole.data(), sizeof whole), 0) << s.w << "x" << s.h;
    }
  });
}
