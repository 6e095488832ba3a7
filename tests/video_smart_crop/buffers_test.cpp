// Detector tiles, tile crops, the YOLOX slot fill, packing and rotation.
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video/smart_crop/decode/frame_buffers.h"
#include "video/smart_crop/preprocess/tiles.h"

namespace hx::video {
namespace {

using Origins = std::vector<std::uint32_t>;

// The last tile ends exactly at the edge and the starts before it are spread evenly, rounded down.
// For 1920 and 640 the last start is 1280, and three steps of 426.67 give 0, 426, 853, 1280.
// Neighbours overlap by 213 or 214 pixels there, although three tiles would cover the length. A
// length up to the tile size gives the single start 0.
TEST(TilePositions, SpreadEvenlyToTheEdge) {
  struct Case {
    std::uint32_t length, tile;
    Origins origins;
  } cases[] = {
      {1920, 640, {0, 426, 853, 1280}},
      {1080, 640, {0, 440}},
      {1280, 640, {0, 320, 640}},
      {640, 640, {0}},
      {500, 640, {0}},
      {3, 1, {0, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(tile_positions(c.length, c.tile), c.origins) << c.length << "/" << c.tile;
}

// The tile side is 640 or the shorter frame side if that is smaller, so 300 × 200 gets tiles of
// 200. A 640 × 640 frame gives no tiles at all, as does an empty one.
TEST(TileGrid, TableOfSizes) {
  struct Case {
    std::uint32_t w, h, side;
    Origins xs, ys;
  } cases[] = {
      {1920, 1080, 640, {0, 426, 853, 1280}, {0, 440}},
      {1080, 1920, 640, {0, 440}, {0, 426, 853, 1280}},
      {1280, 720, 640, {0, 320, 640}, {0, 80}},
      {640, 480, 480, {0, 160}, {0}},
      {300, 200, 200, {0, 100}, {0}},
      {640, 640, 0, {}, {}},
      {500, 300, 300, {0, 200}, {0}},
      {0, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    const auto tiles = tile_grid(c.w, c.h);
    ASSERT_EQ(tiles.size(), c.xs.size() * c.ys.size()) << c.w << "x" << c.h;
    std::size_t i = 0;
    // Tiles come column by column, y changing fastest: (0, 0), (0, 440), (426, 0) and so on for
    // 1920 × 1080. The running index i depends on that order.
    for (std::uint32_t x : c.xs) {
      for (std::uint32_t y : c.ys) {
        const DetectorTile& t = tiles[i++];
        EXPECT_EQ(std::pair(t.x, t.y), std::pair(x, y)) << c.w << "x" << c.h;
        EXPECT_EQ(t.width, c.side);
        EXPECT_EQ(t.height, c.side);
        EXPECT_FLOAT_EQ(t.region.width, static_cast<float>(c.side) / static_cast<float>(c.w));
      }
    }
  }
  // Regions are fractions of the frame: 640 / 1920 = 0.3333 wide and 640 / 1080 = 0.5926 high.
  const auto first = tile_grid(1920, 1080).front().region;
  EXPECT_EQ(first, (NormalizedBox{0.0f, 0.0f, 0.33333334f, 0.5925926f}));
}

// Byte values wrap after 255, so a value names its position only in images of up to 256 bytes.
std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  std::iota(px.begin(), px.end(), 0);
  return px;
}

TEST(TileCrop, CopiesTheRectangleRows) {
  const auto frame = numbered(4, 3);  // byte i holds i
  // A source row has 12 bytes. Row 1, pixel 1 starts at 12 + 3 = 15, so the crop takes bytes 15 to
  // 20 and, one row on, 27 to 32.
  const auto crop = crop_rgb_tile(frame, 4, {1, 1, 2, 2});
  EXPECT_EQ(crop, (std::vector<std::uint8_t>{15, 16, 17, 18, 19, 20, 27, 28, 29, 30, 31, 32}));
}

TEST(RotatePackedRgb, TargetPixelsAndSizes) {
  // 3 × 2 image; pixel (x, y) has all three bytes 10·y + x.
  PictureBytes src;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) src.insert(src.end(), 3, static_cast<std::uint8_t>(10 * y + x));
  // One byte for each pixel shows where pixels went; the order of the three bytes inside a pixel
  // is not checked.
  auto firsts = [](const PackedRgb& r) {
    std::vector<int> v;
    for (std::size_t i = 0; i < r.pixels.size(); i += 3) v.push_back(r.pixels[i]);
    return v;
  };
  // The code counts clockwise quarter turns. Code 1 brings the bottom left pixel, value 10, to the
  // top left and swaps 3 × 2 to 2 × 3.
  struct Case {
    std::uint8_t code;
    std::uint32_t w, h;
    std::vector<int> pixels;
  } cases[] = {
      {0, 3, 2, {0, 1, 2, 10, 11, 12}},
      {1, 2, 3, {10, 0, 11, 1, 12, 2}},
      {2, 3, 2, {12, 11, 10, 2, 1, 0}},
      {3, 2, 3, {2, 12, 1, 11, 0, 10}},
  };
  for (const Case& c : cases) {
    const PackedRgb r = rotate_packed_rgb(src, 3, 2, c.code);
    EXPECT_EQ(std::pair(r.width, r.height), std::pair(c.w, c.h)) << int(c.code);
    EXPECT_EQ(firsts(r), c.pixels) << int(c.code);
  }
  // The image needs 18 bytes and gets 3. The result is empty and keeps the source size, not the
  // swapped one.
  const PackedRgb short_buffer = rotate_packed_rgb({1, 2, 3}, 3, 2, 1);
  EXPECT_TRUE(short_buffer.pixels.empty());
  EXPECT_EQ(std::pair(short_buffer.width, short_buffer.height), std::pair(3u, 2u));
}

TEST(FrameToPackedRgb, DropsTheLinePadding) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = 5;
  frame->height = 3;
  ASSERT_EQ(av_frame_get_buffer(frame, 32), 0);
  // A row has 5 × 3 = 15 picture bytes. Without padding behind them the test would prove nothing.
  ASSERT_GT(frame->linesize[0], 15);
  // Padding bytes hold y × 16 + 99, a value no picture byte has, and row 1 must follow row 0
  // directly: 14, then 16.
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < frame->linesize[0]; ++i)
      frame->data[0][y * frame->linesize[0] + i] = static_cast<std::uint8_t>(y * 16 + (i < 15 ? i : 99));
  std::vector<std::uint8_t> packed(7, 1);  // resized to fit
  frame_to_packed_rgb_into(*frame, 5, 3, packed);
  ASSERT_EQ(packed.size(), 45u);
  EXPECT_EQ(packed[14], 14);
  EXPECT_EQ(packed[15], 16);
  EXPECT_EQ(packed[44], 32 + 14);
  av_frame_free(&frame);
}

}  // namespace
}  // namespace hx::video
