#include "video/image/border.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace hx::video {
namespace {

struct Bin {
  std::uint64_t count = 0;
  std::uint64_t r = 0;
  std::uint64_t g = 0;
  std::uint64_t b = 0;
};

inline const std::uint8_t* row_ptr(const RgbFrame& f, std::uint32_t row) {
  return f.data.data() + static_cast<std::size_t>(row) * f.stride;
}

inline bool within(const std::uint8_t* p, const Rgb8& c) {
  return std::abs(int{p[0]} - int{c.r}) <= kEdgeColorTolerance &&
         std::abs(int{p[1]} - int{c.g}) <= kEdgeColorTolerance && std::abs(int{p[2]} - int{c.b}) <= kEdgeColorTolerance;
}

bool row_matches(const RgbFrame& f, std::uint32_t row, const Rgb8& reference) {
  const std::uint8_t* p = row_ptr(f, row);
  std::uint64_t matches = 0;
  for (std::uint32_t x = 0; x < f.width; ++x, p += 3) matches += within(p, reference) ? 1 : 0;
  return matches * 1000 >= std::uint64_t{f.width} * 995;
}

}  // namespace

bool RgbFrame::valid() const {
  if (width == 0 || height == 0) return false;
  if (stride < std::size_t{width} * 3) return false;
  return data.size() >= stride * height;
}

DominantColor dominant_color(const RgbFrame& frame, std::uint32_t first_row, std::uint32_t row_count) {
  std::array<Bin, 64> bins{};
  if (frame.valid() && first_row < frame.height) {
    const std::uint32_t end = first_row + std::min(row_count, frame.height - first_row);
    for (std::uint32_t row = first_row; row < end; ++row) {
      const std::uint8_t* p = row_ptr(frame, row);
      for (std::uint32_t x = 0; x < frame.width; ++x, p += 3) {
        Bin& bin = bins[(p[0] >> 6) * 16 + (p[1] >> 6) * 4 + (p[2] >> 6)];
        ++bin.count;
        bin.r += p[0];
        bin.g += p[1];
        bin.b += p[2];
      }
    }
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < bins.size(); ++i) {
    if (bins[i].count >= bins[best].count) best = i;
  }
  DominantColor out;
  const Bin& bin = bins[best];
  out.count = bin.count;
  if (bin.count > 0) {
    out.color = {static_cast<std::uint8_t>(bin.r / bin.count), static_cast<std::uint8_t>(bin.g / bin.count),
                 static_cast<std::uint8_t>(bin.b / bin.count)};
  }
  return out;
}

std::uint32_t measure_edge_inset(const RgbFrame& frame, EdgeSide side) {
  if (!frame.valid()) return 0;
  const bool top = side == EdgeSide::Top;
  const std::uint32_t edge = top ? 0 : frame.height - 1;
  const Rgb8 reference = dominant_color(frame, edge, 1).color;
  const auto limit = static_cast<std::uint32_t>(std::uint64_t{frame.height} * 20 / 100);

  std::uint32_t n = 0;
  while (n < limit) {
    const std::uint32_t row = top ? n : edge - n;
    if (!row_matches(frame, row, reference)) break;
    ++n;
  }
  if (n < kMinEdgeInset || n == limit) return 0;
  return n;
}

FrameBorder analyze_frame_border(const RgbFrame& frame) {
  FrameBorder out;
  if (!frame.valid()) return out;
  out.top_inset = measure_edge_inset(frame, EdgeSide::Top);
  out.bottom_inset = measure_edge_inset(frame, EdgeSide::Bottom);
  // Each inset is below 20 % of the height, so the content rows never vanish.
  const std::uint64_t bars = std::uint64_t{out.top_inset} + out.bottom_inset;
  const std::uint32_t rows = bars >= frame.height ? 1 : static_cast<std::uint32_t>(frame.height - bars);
  const DominantColor dominant = dominant_color(frame, out.top_inset, rows);
  out.solid_background = dominant.count * 2 > std::uint64_t{rows} * frame.width;
  out.background_color = dominant.color;
  return out;
}

std::uint32_t median_inset(std::span<const InsetSample> samples, EdgeSide side) {
  if (samples.empty()) return 0;
  std::vector<std::uint32_t> values;
  values.reserve(samples.size());
  std::size_t non_zero = 0;
  for (const InsetSample& s : samples) {
    const std::uint32_t v = side == EdgeSide::Top ? s.top : s.bottom;
    values.push_back(v);
    non_zero += v != 0 ? 1 : 0;
  }
  if (non_zero * 10 < samples.size() * 9) return 0;
  std::sort(values.begin(), values.end());
  return values[samples.size() / 2];
}

}  // namespace hx::video
