#include "video/image/border.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu_features.h"

namespace hx::video {
namespace {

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

namespace {

inline std::uint32_t bin_of(const std::uint8_t* p) { return (p[0] >> 6) * 16u + (p[1] >> 6) * 4u + (p[2] >> 6); }

// Per-bin pixel counts of rows [first, end), added into `totals`. Two
// neighbouring pixels count once, as a pair of bins (4,096 pairs), which
// halves the increments; the pairs go to two tables in turn, so an increment
// rarely waits for the store of the one before it, and are folded into the
// totals of both their bins before a table could overflow.
struct BinCounter {
  std::array<std::array<std::uint32_t, 64 * 64>, 2> pairs{};
  std::array<std::uint32_t, 64> singles{};
  std::uint64_t pending = 0;
  std::array<std::uint64_t, 64>& totals;

  explicit BinCounter(std::array<std::uint64_t, 64>& t) : totals(t) {}
  void flush() {
    for (const auto& table : pairs) {
      for (std::size_t second = 0; second < 64; ++second) {
        const std::uint32_t* row = table.data() + second * 64;
        std::uint64_t as_second = 0;
        for (std::size_t first = 0; first < 64; ++first) {
          totals[first] += row[first];
          as_second += row[first];
        }
        totals[second] += as_second;
      }
    }
    for (std::size_t i = 0; i < 64; ++i) totals[i] += singles[i];
    pairs = {};
    singles = {};
    pending = 0;
  }
  void make_room(std::uint32_t pixels) {
    if (pending + pixels > (std::uint64_t{1} << 31)) flush();
    pending += pixels;
  }
  void add(const std::uint8_t* bins, std::uint32_t n) {
    std::uint32_t x = 0;
    for (; x + 4 <= n; x += 4) {
      ++pairs[0][bins[x] | std::uint32_t{bins[x + 1]} << 6];
      ++pairs[1][bins[x + 2] | std::uint32_t{bins[x + 3]} << 6];
    }
    for (; x < n; ++x) ++singles[bins[x]];
  }
};

struct ChannelSums {
  std::uint64_t r = 0, g = 0, b = 0;
};

void bins_portable(const std::uint8_t* p, std::uint32_t n, std::uint8_t* bins) {
  for (std::uint32_t x = 0; x < n; ++x, p += 3) bins[x] = static_cast<std::uint8_t>(bin_of(p));
}

void sums_portable(const std::uint8_t* p, std::uint32_t n, std::uint32_t bin, ChannelSums& out) {
  for (std::uint32_t x = 0; x < n; ++x, p += 3) {
    const std::uint64_t keep = 0u - static_cast<std::uint64_t>(bin_of(p) == bin);
    out.r += p[0] & keep;
    out.g += p[1] & keep;
    out.b += p[2] & keep;
  }
}

#if defined(__x86_64__)
// Sixteen packed pixels (48 bytes) split into their red, green and blue bytes.
__attribute__((target("avx2"))) inline void split_rgb16(const std::uint8_t* p, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  constexpr char z = -128;
  r = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, _mm_setr_epi8(0, 3, 6, 9, 12, 15, z, z, z, z, z, z, z, z, z, z)),
                                _mm_shuffle_epi8(m, _mm_setr_epi8(z, z, z, z, z, z, 2, 5, 8, 11, 14, z, z, z, z, z))),
                   _mm_shuffle_epi8(c, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 1, 4, 7, 10, 13)));
  g = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, _mm_setr_epi8(1, 4, 7, 10, 13, z, z, z, z, z, z, z, z, z, z, z)),
                                _mm_shuffle_epi8(m, _mm_setr_epi8(z, z, z, z, z, 0, 3, 6, 9, 12, 15, z, z, z, z, z))),
                   _mm_shuffle_epi8(c, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 2, 5, 8, 11, 14)));
  b = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, _mm_setr_epi8(2, 5, 8, 11, 14, z, z, z, z, z, z, z, z, z, z, z)),
                                _mm_shuffle_epi8(m, _mm_setr_epi8(z, z, z, z, z, 1, 4, 7, 10, 13, z, z, z, z, z, z))),
                   _mm_shuffle_epi8(c, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 0, 3, 6, 9, 12, 15)));
}

// The bin of each of 16 pixels: the top two bits of red, green and blue.
// Each shift moves bits within their own byte, since only the top two bits
// of every byte are kept first.
__attribute__((target("avx2"))) inline __m128i bins16(__m128i r, __m128i g, __m128i b) {
  const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
  return _mm_or_si128(_mm_or_si128(_mm_srli_epi16(_mm_and_si128(r, top), 2), _mm_srli_epi16(_mm_and_si128(g, top), 4)),
                      _mm_srli_epi16(_mm_and_si128(b, top), 6));
}

__attribute__((target("avx2"))) void bins_avx2(const std::uint8_t* p, std::uint32_t n, std::uint8_t* bins) {
  std::uint32_t x = 0;
  for (; x + 16 <= n; x += 16, p += 48) {
    __m128i r, g, b;
    split_rgb16(p, r, g, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bins + x), bins16(r, g, b));
  }
  bins_portable(p, n - x, bins + x);
}

__attribute__((target("avx2"))) void sums_avx2(const std::uint8_t* p, std::uint32_t n, std::uint32_t bin,
                                               ChannelSums& out) {
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(bin));
  const __m128i zero = _mm_setzero_si128();
  __m128i sr = zero, sg = zero, sb = zero;
  std::uint32_t x = 0;
  for (; x + 16 <= n; x += 16, p += 48) {
    __m128i r, g, b;
    split_rgb16(p, r, g, b);
    const __m128i keep = _mm_cmpeq_epi8(bins16(r, g, b), wanted);
    // psadbw against zero sums each half's eight bytes into a 64-bit lane.
    sr = _mm_add_epi64(sr, _mm_sad_epu8(_mm_and_si128(r, keep), zero));
    sg = _mm_add_epi64(sg, _mm_sad_epu8(_mm_and_si128(g, keep), zero));
    sb = _mm_add_epi64(sb, _mm_sad_epu8(_mm_and_si128(b, keep), zero));
  }
  auto lanes = [](__m128i v) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
  };
  out.r += lanes(sr);
  out.g += lanes(sg);
  out.b += lanes(sb);
  sums_portable(p, n - x, bin, out);
}
#endif

}  // namespace

namespace {

// The rows' fullest bin (the higher one on a tie) and its pixel count.
struct FullestBin {
  std::uint32_t bin = 0;
  std::uint64_t count = 0;
};

FullestBin fullest_bin(const RgbFrame& frame, std::uint32_t first_row, std::uint32_t end) {
#if defined(__x86_64__)
  const bool vector = cpu_has_avx2();
#else
  const bool vector = false;
#endif
  std::array<std::uint64_t, 64> totals{};
  {
    BinCounter counter(totals);
    std::array<std::uint8_t, 1024> bins;  // a row is binned a piece of this size at a time
    for (std::uint32_t row = first_row; row < end; ++row) {
      counter.make_room(frame.width);
      for (std::uint32_t x = 0; x < frame.width; x += bins.size()) {
        const std::uint8_t* p = row_ptr(frame, row) + std::size_t{x} * 3;
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bins.size(), frame.width - x));
#if defined(__x86_64__)
        if (vector)
          bins_avx2(p, n, bins.data());
        else
#endif
          bins_portable(p, n, bins.data());
        counter.add(bins.data(), n);
      }
    }
    counter.flush();
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < totals.size(); ++i) {
    if (totals[i] >= totals[best]) best = i;
  }
  return {static_cast<std::uint32_t>(best), totals[best]};
}

// The mean colour of the pixels of `bin` in the rows, `count` of them.
Rgb8 bin_mean(const RgbFrame& frame, std::uint32_t first_row, std::uint32_t end, std::uint32_t bin,
              std::uint64_t count) {
  if (count == 0) return {};
#if defined(__x86_64__)
  const bool vector = cpu_has_avx2();
#endif
  ChannelSums sums;
  for (std::uint32_t row = first_row; row < end; ++row) {
#if defined(__x86_64__)
    if (vector)
      sums_avx2(row_ptr(frame, row), frame.width, bin, sums);
    else
#endif
      sums_portable(row_ptr(frame, row), frame.width, bin, sums);
  }
  return {static_cast<std::uint8_t>(sums.r / count), static_cast<std::uint8_t>(sums.g / count),
          static_cast<std::uint8_t>(sums.b / count)};
}

// The end of `row_count` rows from `first_row`, kept inside the frame.
std::uint32_t rows_end(const RgbFrame& frame, std::uint32_t first_row, std::uint32_t row_count) {
  if (frame.valid() && first_row < frame.height) return first_row + std::min(row_count, frame.height - first_row);
  return first_row;
}

}  // namespace

DominantColor dominant_color(const RgbFrame& frame, std::uint32_t first_row, std::uint32_t row_count) {
  // Two passes over the rows: the pixels of each bin counted first, then the
  // channels of the fullest bin's pixels summed.
  const std::uint32_t end = rows_end(frame, first_row, row_count);
  const FullestBin fullest = fullest_bin(frame, first_row, end);
  return {bin_mean(frame, first_row, end, fullest.bin, fullest.count), fullest.count};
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
  // The fullest bin's colour is summed only for a solid background: other
  // pictures carry no colour.
  const std::uint32_t end = rows_end(frame, out.top_inset, rows);
  const FullestBin fullest = fullest_bin(frame, out.top_inset, end);
  out.solid_background = fullest.count * 2 > std::uint64_t{rows} * frame.width;
  if (out.solid_background) out.background_color = bin_mean(frame, out.top_inset, end, fullest.bin, fullest.count);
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
