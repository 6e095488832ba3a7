// Frame scaling and letterbox detection on synthetic frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/processor_tiers.h"
#include "support/test_support.h"
#include "video/image/border.h"
#include "video/image/resize.h"

namespace hx::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes solid(std::uint32_t w, std::uint32_t h, Rgb8 c) {
  Bytes out(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < out.size(); i += 3) {
    out[i] = c.r;
    out[i + 1] = c.g;
    out[i + 2] = c.b;
  }
  return out;
}

void paint_rows(Bytes& img, std::uint32_t w, std::uint32_t first, std::uint32_t count, Rgb8 c) {
  for (std::uint32_t r = first; r < first + count; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.data() + (std::size_t{r} * w + x) * 3;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

// A busy picture: no bin holds half of its pixels and no row is uniform.
Bytes noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  Bytes out(std::size_t{w} * h * 3);
  std::uint32_t s = seed;
  for (auto& b : out) {
    s = s * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(s >> 16);
  }
  return out;
}

RgbFrame frame_of(const Bytes& img, std::uint32_t w, std::uint32_t h) {
  return RgbFrame{img, std::size_t{w} * 3, w, h};
}

TEST(ResizeRgb, EqualSizesCopyTheBytes) {
  const Bytes src = noise(7, 5);
  Bytes dst(src.size());
  ASSERT_TRUE(resize_rgb(src, 7, 5, 7, 5, dst));
  EXPECT_EQ(dst, src);

  Bytes longer = src;
  longer.push_back(0);
  auto r = resize_rgb(longer, 7, 5, 7, 5, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "RGB source and destination lengths differ");
}

// At every tier the processor runs.
TEST(ResizeRgb, VectorisedPathGivesThePortableBytes) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {
      {1920, 1080, 640, 360},  // a whole sample into its detector slot
      {1920, 1080, 512, 288},  // into the pose letterbox
      {1080, 1920, 360, 640}, {1280, 720, 640, 360}, {853, 480, 640, 360}, {1281, 721, 639, 359},
      {17, 9, 5, 3},          {7, 5, 640, 457},      {1, 1, 640, 640},     {1, 1, 3, 1},
      {3, 1, 1, 1},           {1, 300, 1, 7},        {5, 1, 640, 1},       {641, 13, 640, 13},
      {640, 23, 640, 9},      {21, 21, 22, 22},      {6, 17, 5, 16},       {2, 2, 1, 1},
  };
  for (const Case& c : cases) {
    for (std::uint32_t seed : {1u, 7u}) {
      Bytes src = noise(c.sw, c.sh, seed);
      // Saturated pixels at both ends of the range as well as random ones.
      for (std::size_t i = 0; i < src.size(); i += 7) src[i] = (i / 7) % 2 ? 255 : 0;
      Bytes plain(std::size_t{c.dw} * c.dh * 3);
      ASSERT_TRUE(resize_rgb_portable(src, c.sw, c.sh, c.dw, c.dh, plain));
      test::for_each_tier([&](cpu::Tier) {
        Bytes fast(plain.size());
        ASSERT_TRUE(resize_rgb(src, c.sw, c.sh, c.dw, c.dh, fast));
        EXPECT_EQ(fast, plain) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " seed " << seed;
      });
    }
  }
}

TEST(ResizeRgb, TwoByTwoToOneIsTheMean) {
  const Bytes src = {10, 200, 0, 20, 100, 255, 30, 0, 255, 41, 51, 1};
  Bytes dst(3);
  ASSERT_TRUE(resize_rgb(src, 2, 2, 1, 1, dst));
  const int expected[3] = {(10 + 20 + 30 + 41) / 4, (200 + 100 + 0 + 51) / 4, (0 + 255 + 255 + 1) / 4};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(dst[c], expected[c], 1) << "channel " << c;
}

TEST(ResizeRgb, SolidColoursStaySolidAtEverySize) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {{1920, 1080, 640, 640}, {64, 36, 213, 120}, {5, 3, 17, 1}, {100, 1, 3, 50}, {3, 300, 3, 7}};
  const Rgb8 colour{17, 128, 250};
  for (const Case& c : cases) {
    const Bytes src = solid(c.sw, c.sh, colour);
    Bytes dst(std::size_t{c.dw} * c.dh * 3);
    ASSERT_TRUE(resize_rgb(src, c.sw, c.sh, c.dw, c.dh, dst));
    EXPECT_EQ(dst, solid(c.dw, c.dh, colour)) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(ResizeRgb, ShrinkingAveragesTheFootprint) {
  // Alternating black and white columns shrunk by 4 become mid grey: the
  // widened kernel covers both kinds of columns evenly.
  const std::uint32_t w = 64, h = 8;
  Bytes src(std::size_t{w} * h * 3);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) src[(std::size_t{r} * w + x) * 3 + c] = x % 2 ? 255 : 0;
    }
  }
  Bytes dst(std::size_t{16} * 2 * 3);
  ASSERT_TRUE(resize_rgb(src, w, h, 16, 2, dst));
  for (std::size_t i = 3; i + 3 < dst.size(); ++i) EXPECT_NEAR(dst[i], 128, 24) << "byte " << i;
}

TEST(ResizeRgb, BufferRulesAndEmptySizes) {
  const Bytes src = noise(4, 4);
  {
    Bytes dst(10);
    auto r = resize_rgb(src, 4, 4, 2, 2, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "validated RGB destination buffer");
  }
  {
    Bytes dst(12);
    auto r = resize_rgb(Bytes(src.begin(), src.end() - 1), 4, 4, 2, 2, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "validated RGB buffer");
  }
  {
    // Bytes past width × height × 3 are ignored when the sizes differ.
    Bytes longer = src;
    longer.resize(longer.size() + 9, 255);
    Bytes a(12), b(12);
    ASSERT_TRUE(resize_rgb(longer, 4, 4, 2, 2, a));
    ASSERT_TRUE(resize_rgb(src, 4, 4, 2, 2, b));
    EXPECT_EQ(a, b);
  }
  {
    Bytes empty;
    EXPECT_TRUE(resize_rgb(src, 4, 4, 0, 3, empty));
    EXPECT_TRUE(resize_rgb(src, 4, 4, 3, 0, empty));
  }
  {
    Bytes dst(12, 7);
    ASSERT_TRUE(resize_rgb({}, 0, 4, 2, 2, dst));
    ASSERT_TRUE(resize_rgb({}, 4, 0, 2, 2, dst));
    EXPECT_EQ(dst, Bytes(12, 7));
  }
}

TEST(ResizeRgb, ThreadsKeepTheirOwnResizer) {
  const Bytes big = noise(320, 180, 3);
  const Bytes small = noise(50, 90, 4);
  Bytes want_big(96 * 54 * 3), want_small(20 * 20 * 3);
  ASSERT_TRUE(resize_rgb(big, 320, 180, 96, 54, want_big));
  ASSERT_TRUE(resize_rgb(small, 50, 90, 20, 20, want_small));

  auto run = [&](const Bytes& src, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh,
                 const Bytes& want, bool& same) {
    same = true;
    Bytes dst(std::size_t{dw} * dh * 3);
    for (int i = 0; i < 50; ++i) {
      if (!resize_rgb(src, sw, sh, dw, dh, dst) || dst != want) same = false;
    }
  };
  bool a = false, b = false;
  std::thread t1(run, std::cref(big), 320, 180, 96, 54, std::cref(want_big), std::ref(a));
  std::thread t2(run, std::cref(small), 50, 90, 20, 20, std::cref(want_small), std::ref(b));
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(Border, LetterboxBarsOfVariousHeights) {
  struct Case {
    std::uint32_t height, top_bar, bottom_bar, want_top, want_bottom;
  };
  const Case cases[] = {
      {360, 40, 40, 40, 40},  // limit 72
      {360, 5, 5, 0, 0},      // too thin
      {360, 6, 6, 6, 6},      // thinnest bar
      {360, 71, 0, 71, 0},    // one row below the limit
      {360, 72, 10, 0, 10},   // reaches the 20 % limit: picture, not bar
      {4, 1, 1, 0, 0},        // scan limit 0
  };
  const std::uint32_t w = 64;
  for (const Case& c : cases) {
    Bytes img = noise(w, c.height);
    paint_rows(img, w, 0, c.top_bar, {0, 0, 0});
    paint_rows(img, w, c.height - c.bottom_bar, c.bottom_bar, {3, 2, 1});
    const RgbFrame f = frame_of(img, w, c.height);
    const FrameBorder b = analyze_frame_border(f);
    EXPECT_EQ(b.top_inset, c.want_top) << c.height << "/" << c.top_bar;
    EXPECT_EQ(b.bottom_inset, c.want_bottom) << c.height << "/" << c.bottom_bar;
    EXPECT_EQ(measure_edge_inset(f, EdgeSide::Top), c.want_top);
    // The busy picture between the bars is no solid background (the tiny
    // frame is mostly bar).
    if (c.height > 100) { EXPECT_FALSE(b.solid_background); }
  }
}

TEST(Border, RowsMatchWithinToleranceAndShare) {
  // The edge row is exactly the bar colour; the bar rows below it have k
  // pixels off by `delta` in the green channel.
  struct Case {
    std::uint32_t off_pixels;
    int delta;
    std::uint32_t want;
  };
  const Case cases[] = {
      {5, 50, 20},    // 99.5 % match: still a bar
      {6, 50, 0},     // 99.4 %: the first row below the edge ends the bar
      {1000, 6, 20},  // every pixel 6 away: matches
      {1000, 7, 0},   // 7 away in one channel: no match
  };
  const std::uint32_t w = 1000, h = 200;
  for (const Case& c : cases) {
    Bytes img = noise(w, h);
    paint_rows(img, w, 0, 20, {100, 100, 100});
    for (std::uint32_t r = 1; r < 20; ++r) {
      for (std::uint32_t x = 0; x < c.off_pixels; ++x) {
        img[(std::size_t{r} * w + x) * 3 + 1] = static_cast<std::uint8_t>(100 + c.delta);
      }
    }
    EXPECT_EQ(measure_edge_inset(frame_of(img, w, h), EdgeSide::Top), c.want)
        << c.off_pixels << " pixels off by " << c.delta;
  }
}

TEST(Border, SolidBackgroundAndDominantColour) {
  {
    const Bytes img = solid(80, 60, {12, 200, 90});
    const FrameBorder b = analyze_frame_border(frame_of(img, 80, 60));
    EXPECT_EQ(b, (FrameBorder{true, {12, 200, 90}, 0, 0}));
  }
  {
    // Exactly half of the content in one bin is not solid; one pixel more is.
    Bytes img = noise(10, 10);
    for (std::size_t p = 0; p < 50; ++p) {
      img[p * 3] = 250;
      img[p * 3 + 1] = 250;
      img[p * 3 + 2] = 250;
    }
    for (std::size_t p = 50; p < 100; ++p) {
      if (img[p * 3] >= 192 && img[p * 3 + 1] >= 192 && img[p * 3 + 2] >= 192) img[p * 3] = 0;
    }
    // Without a solid background there is no colour: black, though the
    // fullest bin is the near-white one.
    const FrameBorder half = analyze_frame_border(frame_of(img, 10, 10));
    EXPECT_FALSE(half.solid_background);
    EXPECT_EQ(half.background_color, (Rgb8{}));
    EXPECT_EQ(dominant_color(frame_of(img, 10, 10), 0, 10).color, (Rgb8{250, 250, 250}));
    img[50 * 3] = 200;
    img[50 * 3 + 1] = 200;
    img[50 * 3 + 2] = 200;
    const FrameBorder b = analyze_frame_border(frame_of(img, 10, 10));
    EXPECT_TRUE(b.solid_background);
    EXPECT_EQ(b.background_color, (Rgb8{249, 249, 249}));
  }
  {
    // Two bins with equal counts: the higher bin number wins.
    Bytes img(4 * 3);
    const std::uint8_t px[] = {0, 0, 0, 10, 10, 10, 250, 0, 0, 240, 0, 0};
    std::copy(std::begin(px), std::end(px), img.begin());
    const DominantColor d = dominant_color(frame_of(img, 4, 1), 0, 1);
    EXPECT_EQ(d.color, (Rgb8{245, 0, 0}));
    EXPECT_EQ(d.count, 2u);
  }
  {
    // Grainy pictures whose neighbouring pixels mostly share a bin, of
    // widths that do and do not fill whole groups of pixels, over a few row
    // spans: the fullest bin and its mean as counted pixel by pixel.
    for (const std::uint32_t w : {1u, 3u, 5u, 64u, 1921u}) {
      const std::uint32_t h = 7;
      Bytes img = noise(w, h, w);
      for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>(100 + (img[i] & 63) + (i / 3 % 5 == 0 ? 90 : 0));
      for (const auto& [first, rows] : {std::pair{0u, h}, std::pair{2u, 3u}, std::pair{6u, 10u}}) {
        std::array<std::uint64_t, 64> count{}, sum_r{}, sum_g{}, sum_b{};
        for (std::uint32_t y = first; y < std::min(h, first + rows); ++y)
          for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* px = img.data() + (std::size_t{y} * w + x) * 3;
            const std::size_t bin = (px[0] >> 6) * 16 + (px[1] >> 6) * 4 + (px[2] >> 6);
            ++count[bin];
            sum_r[bin] += px[0];
            sum_g[bin] += px[1];
            sum_b[bin] += px[2];
          }
        std::size_t best = 0;
        for (std::size_t i = 1; i < 64; ++i)
          if (count[i] >= count[best]) best = i;
        const DominantColor d = dominant_color(frame_of(img, w, h), first, rows);
        EXPECT_EQ(d.count, count[best]) << "width " << w << " from row " << first;
        EXPECT_EQ(d.color, (Rgb8{static_cast<std::uint8_t>(sum_r[best] / count[best]),
                                 static_cast<std::uint8_t>(sum_g[best] / count[best]),
                                 static_cast<std::uint8_t>(sum_b[best] / count[best])}))
            << "width " << w << " from row " << first;
      }
    }
  }
  {
    // Bars excluded: black bars around a solid blue picture.
    const std::uint32_t w = 32, h = 100;
    Bytes img = solid(w, h, {0, 0, 200});
    paint_rows(img, w, 0, 10, {0, 0, 0});
    paint_rows(img, w, 90, 10, {0, 0, 0});
    EXPECT_EQ(analyze_frame_border(frame_of(img, w, h)), (FrameBorder{true, {0, 0, 200}, 10, 10}));
  }
}

TEST(Border, StrideAndBadGeometry) {
  // Padding bytes after each row's pixels are never read.
  const std::uint32_t w = 16, h = 60;
  const std::size_t stride = w * 3 + 13;
  Bytes img(stride * h, 0xEE);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t x = 0; x < w * 3; ++x)
      img[r * stride + x] = r < 8 ? 0 : static_cast<std::uint8_t>((r * 31 + x * 7) | 64);
  }
  EXPECT_EQ(analyze_frame_border(RgbFrame{img, stride, w, h}).top_inset, 8u);

  const FrameBorder none{};
  EXPECT_EQ(analyze_frame_border(RgbFrame{std::span(img).first(stride * h - 1), stride, w, h}), none);
  EXPECT_EQ(analyze_frame_border(RgbFrame{img, w * 3 - 1, w, h}), none);
  EXPECT_EQ(analyze_frame_border(RgbFrame{img, stride, 0, h}), none);
  EXPECT_EQ(analyze_frame_border(RgbFrame{img, stride, w, 0}), none);
}

// The border measured pixel by pixel, as the functions above describe it:
// the edge row's fullest bin (the higher one on a tie) and its mean colour,
// rows matching it within the tolerance for at least 99.5 % of their
// pixels up to 20 % of the height, and the content's fullest bin as the
// background when it holds more than half of the content.
FrameBorder border_pixel_by_pixel(const RgbFrame& f) {
  auto px = [&](std::uint32_t x, std::uint32_t y) { return f.data.data() + std::size_t{y} * f.stride + x * 3; };
  struct Fullest {
    std::uint64_t count = 0;
    Rgb8 mean;
  };
  auto fullest = [&](std::uint32_t first, std::uint32_t end) {
    std::array<std::uint64_t, 64> n{}, r{}, g{}, b{};
    for (std::uint32_t y = first; y < end; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x) {
        const std::uint8_t* p = px(x, y);
        const std::size_t bin = (p[0] >> 6) * 16 + (p[1] >> 6) * 4 + (p[2] >> 6);
        ++n[bin];
        r[bin] += p[0];
        g[bin] += p[1];
        b[bin] += p[2];
      }
    std::size_t best = 0;
    for (std::size_t i = 1; i < 64; ++i)
      if (n[i] >= n[best]) best = i;
    if (n[best] == 0) return Fullest{};
    return Fullest{n[best],
                   Rgb8{static_cast<std::uint8_t>(r[best] / n[best]), static_cast<std::uint8_t>(g[best] / n[best]),
                        static_cast<std::uint8_t>(b[best] / n[best])}};
  };
  auto inset = [&](bool top) {
    const std::uint32_t edge = top ? 0 : f.height - 1;
    const Rgb8 ref = fullest(edge, edge + 1).mean;
    const std::uint32_t limit = static_cast<std::uint32_t>(std::uint64_t{f.height} * 20 / 100);
    std::uint32_t n = 0;
    for (; n < limit; ++n) {
      const std::uint32_t y = top ? n : edge - n;
      std::uint64_t matches = 0;
      for (std::uint32_t x = 0; x < f.width; ++x) {
        const std::uint8_t* p = px(x, y);
        matches += std::abs(p[0] - ref.r) <= 6 && std::abs(p[1] - ref.g) <= 6 && std::abs(p[2] - ref.b) <= 6;
      }
      if (matches * 1000 < std::uint64_t{f.width} * 995) break;
    }
    return n < 6 || n == limit ? 0u : n;
  };
  FrameBorder out;
  out.top_inset = inset(true);
  out.bottom_inset = inset(false);
  const std::uint32_t rows = f.height - out.top_inset - out.bottom_inset;
  const Fullest content = fullest(out.top_inset, out.top_inset + rows);
  out.solid_background = content.count * 2 > std::uint64_t{rows} * f.width;
  if (out.solid_background) out.background_color = content.mean;
  return out;
}

// The border of synthetic pictures and of frames the ffmpeg tool draws
// (moving patterns on black, a cellular automaton, a colour test picture,
// letterboxed and not), at widths that fill whole groups of 32 pixels and
// widths that leave some over, packed and with padded rows: the same as
// counted pixel by pixel, at every tier the processor runs.
TEST(Border, SameAsCountedPixelByPixel) {
  struct Picture {
    std::string name;
    std::uint32_t w, h;
    Bytes pixels;
  };
  std::vector<Picture> pictures;
  for (const std::uint32_t w : {1u, 31u, 32u, 33u, 97u, 640u, 1921u}) {
    const std::uint32_t h = w == 1 ? 40 : 60;
    pictures.push_back({"noise", w, h, noise(w, h, w)});
    // A coloured background with grain, from one pixel short of half to one
    // more than half of the content in its bin, between black bars and bars
    // a few levels off black.
    for (const std::uint32_t share : {49u, 50u, 51u, 90u}) {
      Bytes img = noise(w, h, w + share);
      for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
        if ((p * 7919) % 100 < share) {
          const std::uint8_t base[] = {130, 20, 200};
          for (int c = 0; c < 3; ++c) img[p * 3 + c] = static_cast<std::uint8_t>(base[c] + img[p * 3 + c] % 40);
        } else if (img[p * 3] >= 128 && img[p * 3] < 192) {
          img[p * 3] = 0;
        }
      }
      paint_rows(img, w, 0, 8, {0, 0, 0});
      paint_rows(img, w, h - 9, 9, {4, 3, 5});
      pictures.push_back({"background " + std::to_string(share) + "%", w, h, img});
    }
    // Each channel's top bits have a value more than half of the pixels
    // share, yet no bin holds half of them.
    Bytes img(std::size_t{w} * h * 3);
    const Rgb8 thirds[] = {{255, 255, 0}, {255, 0, 255}, {0, 255, 255}};
    for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
      const Rgb8 c = p % 10 == 9 ? Rgb8{} : thirds[p % 10 % 3];
      img[p * 3] = c.r;
      img[p * 3 + 1] = c.g;
      img[p * 3 + 2] = c.b;
    }
    pictures.push_back({"three colours", w, h, img});
    // Exactly half of the pixels in one bin, and one more; the others share
    // two of its three channels, so that each channel's top bits leave it.
    for (const std::size_t more : {0, 1}) {
      const std::size_t n = std::size_t{w} * h;
      Bytes halves(n * 3);
      const Rgb8 others[] = {{250, 250, 0}, {250, 0, 250}, {0, 250, 250}};
      for (std::size_t p = 0; p < n; ++p) {
        const std::size_t at = (p * 7) % n;
        const Rgb8 c = p < n / 2 + more ? Rgb8{250, 240, 230} : others[p % 3];
        halves[at * 3] = c.r;
        halves[at * 3 + 1] = c.g;
        halves[at * 3 + 2] = c.b;
      }
      pictures.push_back({"half and " + std::to_string(more), w, h, halves});
    }
    // Bar rows with as many pixels off the bar's colour as a match allows,
    // and one more.
    const std::uint32_t allowed = w - (w * 995 + 999) / 1000;
    for (const std::uint32_t off : {allowed, allowed + 1}) {
      Bytes barred = noise(w, h, w + 7);
      paint_rows(barred, w, 0, 10, {20, 20, 20});
      for (std::uint32_t y = 1; y < 10; ++y)
        for (std::uint32_t i = 0; i < off; ++i) barred[(std::size_t{y} * w + (i * 37 + y) % w) * 3 + 1] = 27;
      pictures.push_back({"bar with " + std::to_string(off) + " off", w, h, barred});
    }
  }
  test::TempDir dir;
  const std::pair<const char*, const char*> drawn[] = {
      {"life", "life=s=321x181:mold=10:ratio=0.2:seed=7"},
      {"cellauto", "cellauto=rule=110:s=1920x1080:seed=3"},
      {"testsrc2", "testsrc2=s=1920x1080"},
      {"letterboxed", "testsrc2=s=480x200,pad=480:270:0:35:black"},
      {"letterboxed life", "life=s=400x180:mold=10:ratio=0.1:seed=2,pad=400:226:0:23:black"},
  };
  for (const auto& [name, source] : drawn) {
    const auto file = dir.path() / (std::string(name) + ".rgb");
    const test::CommandResult r =
        test::run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                           std::string(source) + ",trim=start_frame=20", "-frames:v", "1", "-pix_fmt", "rgb24", "-f",
                           "rawvideo", file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string bytes = test::read_file(file);
    const std::string size = std::string(source).substr(std::string(source).find("s=") + 2);
    const std::uint32_t w = static_cast<std::uint32_t>(std::stoul(size));
    pictures.push_back({name, w, static_cast<std::uint32_t>(bytes.size() / 3 / w), Bytes(bytes.begin(), bytes.end())});
  }
  for (const Picture& p : pictures) {
    ASSERT_EQ(p.pixels.size(), std::size_t{p.w} * p.h * 3) << p.name;
    const RgbFrame packed = frame_of(p.pixels, p.w, p.h);
    const FrameBorder want = border_pixel_by_pixel(packed);
    // The same rows with padding after each.
    const std::size_t stride = std::size_t{p.w} * 3 + 5;
    Bytes padded(stride * p.h, 0x77);
    for (std::uint32_t y = 0; y < p.h; ++y)
      std::copy_n(p.pixels.begin() + std::size_t{y} * p.w * 3, std::size_t{p.w} * 3, padded.begin() + y * stride);
    test::for_each_tier([&](cpu::Tier) {
      EXPECT_EQ(analyze_frame_border(packed), want) << p.name << " " << p.w << "x" << p.h;
      EXPECT_EQ(analyze_frame_border(RgbFrame{padded, stride, p.w, p.h}), want) << p.name << " padded";
    });
  }
}

TEST(Border, MedianInset) {
  auto samples = [](std::vector<std::uint32_t> tops) {
    std::vector<InsetSample> out;
    for (auto t : tops) out.push_back({t, 0});
    return out;
  };
  struct Case {
    std::vector<std::uint32_t> tops;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{10, 20, 30, 40}, 30},
      {{0, 12, 12, 12, 12, 12, 12, 14, 14, 14}, 12},  // one zero of ten: 90 % non-zero
      {{0, 0, 12, 12, 12, 12, 12, 14, 14, 14}, 0},    // two zeros
      {{7}, 7},
      {{0}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    const auto s = samples(c.tops);
    EXPECT_EQ(median_inset(s, EdgeSide::Top), c.want);
  }
  const std::vector<InsetSample> pairs = {{1, 9}, {1, 8}, {1, 7}};
  EXPECT_EQ(median_inset(pairs, EdgeSide::Bottom), 8u);
}

}  // namespace
}  // namespace hx::video
