#pragma once
// Letterbox detection on RGB video frames: the uniform bars at the top and
// bottom of the picture, and whether the picture between them is one solid
// background colour. Only horizontal bars are measured. All functions are
// pure and safe on any thread; none allocates.

#include <cstddef>
#include <cstdint>
#include <span>

namespace hx::video {

// A frame of 3-byte pixels (red, green, blue); row r starts at byte
// r × stride, and bytes past the first width × 3 of a row are ignored.
struct RgbFrame {
  std::span<const std::uint8_t> data;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // The span holds every row and each row holds its pixels.
  bool valid() const;
};

struct Rgb8 {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb8&) const = default;
};

struct DominantColor {
  Rgb8 color;
  std::uint64_t count = 0;
};

struct FrameBorder {
  // More than half of the content rows' pixels fall into one colour bin.
  bool solid_background = false;
  // The content rows' dominant colour with solid_background; black without.
  Rgb8 background_color;
  std::uint32_t top_inset = 0;
  std::uint32_t bottom_inset = 0;
  bool operator==(const FrameBorder&) const = default;
};

enum class EdgeSide { Top, Bottom };

// The bar heights of one analysed frame.
struct InsetSample {
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
};

// Pixels matching a bar's reference colour differ by at most this much in
// every channel.
inline constexpr int kEdgeColorTolerance = 6;
// A bar shorter than this many rows is no bar.
inline constexpr std::uint32_t kMinEdgeInset = 6;

// The measurement of one frame. A frame whose span, stride or size cannot hold
// it gives no bars, no solid background and black.
FrameBorder analyze_frame_border(const RgbFrame& frame);

// The height of the uniform bar on one side: rows from the edge inward that
// match the edge row's dominant colour (at least 99.5 % of their pixels within
// the tolerance), scanned up to 20 % of the height. Fewer than 6 rows, or a
// uniform area that reaches the scan limit, give 0. An invalid frame gives 0.
std::uint32_t measure_edge_inset(const RgbFrame& frame, EdgeSide side);

// The dominant colour of `row_count` rows from `first_row`, over a histogram
// of 64 bins (each channel cut into four ranges, red most significant): the
// mean colour of the fullest bin, the higher bin winning a tie; black when no
// pixel was counted. Rows outside the frame are not read.
DominantColor dominant_color(const RgbFrame& frame, std::uint32_t first_row, std::uint32_t row_count);

// One inset for a whole analysis: 0 unless at least 90 % of the samples have
// a bar on that side, otherwise the value at position count ÷ 2 of the sorted
// values (zeros included). An empty list gives 0.
std::uint32_t median_inset(std::span<const InsetSample> samples, EdgeSide side);

}  // namespace hx::video
