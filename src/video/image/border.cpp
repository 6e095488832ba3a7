#include "video/image/border.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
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

#if defined(__x86_64__)
// Whether all of 32 packed pixels (96 bytes) lie within the tolerance of the
// reference, whose bytes repeat in `pattern` as the pixels' bytes do.
__attribute__((target("avx2"))) inline bool all_within32(const std::uint8_t* p, const __m256i pattern[3]) {
  const __m256i tolerance = _mm256_set1_epi8(static_cast<char>(kEdgeColorTolerance));
  __m256i over = _mm256_setzero_si256();
  for (int i = 0; i < 3; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i distance = _mm256_or_si256(_mm256_subs_epu8(v, pattern[i]), _mm256_subs_epu8(pattern[i], v));
    over = _mm256_or_si256(over, _mm256_subs_epu8(distance, tolerance));
  }
  return _mm256_testz_si256(over, over) != 0;
}

__attribute__((target("avx2"))) std::uint32_t matched_run_avx2(const std::uint8_t* p, std::uint32_t n,
                                                               const Rgb8& reference) {
  alignas(32) std::uint8_t bytes[96];
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    bytes[i] = reference.r;
    bytes[i + 1] = reference.g;
    bytes[i + 2] = reference.b;
  }
  const __m256i pattern[3] = {_mm256_load_si256(reinterpret_cast<const __m256i*>(bytes)),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes + 32)),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes + 64))};
  std::uint32_t x = 0;
  while (x + 32 <= n && all_within32(p + std::size_t{x} * 3, pattern)) x += 32;
  return x;
}
#endif

// The row matches when at least 99.5 % of its pixels lie within the
// tolerance of the reference. Runs of 32 pixels that all match are taken at
// once; the count stops as soon as the misses decide the answer.
bool row_matches(const RgbFrame& f, std::uint32_t row, const Rgb8& reference) {
  const std::uint8_t* p = row_ptr(f, row);
  const std::uint64_t needed = (std::uint64_t{f.width} * 995 + 999) / 1000;
  const std::uint64_t allowed = f.width - needed;
#if defined(__x86_64__)
  const bool vector = cpu_has_avx2();
#endif
  std::uint64_t misses = 0;
  std::uint32_t x = 0;
  while (x < f.width) {
#if defined(__x86_64__)
    if (vector) x += matched_run_avx2(p + std::size_t{x} * 3, f.width - x, reference);
#endif
    // Pixel by pixel up to the end of the next group of 32.
    const std::uint32_t end = std::min<std::uint32_t>(f.width, x + 32);
    for (; x < end; ++x) {
      if (!within(p + std::size_t{x} * 3, reference) && ++misses > allowed) return false;
    }
  }
  return true;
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
  std::uint64_t count = 0;  // the pixels summed
};

void bins_portable(const std::uint8_t* p, std::uint32_t n, std::uint8_t* bins) {
  for (std::uint32_t x = 0; x < n; ++x, p += 3) bins[x] = static_cast<std::uint8_t>(bin_of(p));
}

void sums_portable(const std::uint8_t* p, std::size_t n, std::uint32_t bin, ChannelSums& out) {
  for (std::size_t x = 0; x < n; ++x, p += 3) {
    const std::uint64_t keep = 0u - static_cast<std::uint64_t>(bin_of(p) == bin);
    out.r += p[0] & keep;
    out.g += p[1] & keep;
    out.b += p[2] & keep;
    out.count += keep & 1;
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

// 32 packed pixels (96 bytes) split into their red, green and blue bytes:
// each 128-bit lane takes one half of 48 bytes and splits it as above.
__attribute__((target("avx2"))) inline __m256i load_halves(const std::uint8_t* p) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), 1);
}

__attribute__((target("avx2"))) inline __m256i pick(__m256i v, __m128i order) {
  return _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(order));
}

__attribute__((target("avx2"))) inline void split_rgb32(const std::uint8_t* p, __m256i& r, __m256i& g, __m256i& b) {
  const __m256i a = load_halves(p), m = load_halves(p + 16), c = load_halves(p + 32);
  constexpr char z = -128;
  r = _mm256_or_si256(_mm256_or_si256(pick(a, _mm_setr_epi8(0, 3, 6, 9, 12, 15, z, z, z, z, z, z, z, z, z, z)),
                                      pick(m, _mm_setr_epi8(z, z, z, z, z, z, 2, 5, 8, 11, 14, z, z, z, z, z))),
                      pick(c, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 1, 4, 7, 10, 13)));
  g = _mm256_or_si256(_mm256_or_si256(pick(a, _mm_setr_epi8(1, 4, 7, 10, 13, z, z, z, z, z, z, z, z, z, z, z)),
                                      pick(m, _mm_setr_epi8(z, z, z, z, z, 0, 3, 6, 9, 12, 15, z, z, z, z, z))),
                      pick(c, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 2, 5, 8, 11, 14)));
  b = _mm256_or_si256(_mm256_or_si256(pick(a, _mm_setr_epi8(2, 5, 8, 11, 14, z, z, z, z, z, z, z, z, z, z, z)),
                                      pick(m, _mm_setr_epi8(z, z, z, z, z, 1, 4, 7, 10, 13, z, z, z, z, z, z))),
                      pick(c, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 0, 3, 6, 9, 12, 15)));
}

__attribute__((target("avx2"))) void sums_avx2(const std::uint8_t* p, std::size_t n, std::uint32_t bin,
                                               ChannelSums& out) {
  const __m256i wanted = _mm256_set1_epi8(static_cast<char>(bin));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0xC0));
  __m256i sr = zero, sg = zero, sb = zero, sn = zero;
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32, p += 96) {
    __m256i r, g, b;
    split_rgb32(p, r, g, b);
    // The bin of each pixel, as bins16 makes it.
    const __m256i bins = _mm256_or_si256(
        _mm256_or_si256(_mm256_srli_epi16(_mm256_and_si256(r, top), 2), _mm256_srli_epi16(_mm256_and_si256(g, top), 4)),
        _mm256_srli_epi16(_mm256_and_si256(b, top), 6));
    const __m256i keep = _mm256_cmpeq_epi8(bins, wanted);
    // psadbw against zero sums each eight bytes into a 64-bit lane.
    sr = _mm256_add_epi64(sr, _mm256_sad_epu8(_mm256_and_si256(r, keep), zero));
    sg = _mm256_add_epi64(sg, _mm256_sad_epu8(_mm256_and_si256(g, keep), zero));
    sb = _mm256_add_epi64(sb, _mm256_sad_epu8(_mm256_and_si256(b, keep), zero));
    sn = _mm256_add_epi64(sn, _mm256_sad_epu8(_mm256_and_si256(one, keep), zero));
  }
  alignas(32) std::uint64_t q[4][4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(q[0]), sr);
  _mm256_store_si256(reinterpret_cast<__m256i*>(q[1]), sg);
  _mm256_store_si256(reinterpret_cast<__m256i*>(q[2]), sb);
  _mm256_store_si256(reinterpret_cast<__m256i*>(q[3]), sn);
  out.r += q[0][0] + q[0][1] + q[0][2] + q[0][3];
  out.g += q[1][0] + q[1][1] + q[1][2] + q[1][3];
  out.b += q[2][0] + q[2][1] + q[2][2] + q[2][3];
  out.count += q[3][0] + q[3][1] + q[3][2] + q[3][3];
  sums_portable(p, n - x, bin, out);
}
#endif

// Pixels by the top two bits of each channel: counts[channel][value], red
// first. Only values 1 to 3 are counted; value 0 is what the pixels leave.
using TopBitCounts = std::array<std::array<std::uint64_t, 4>, 3>;

void top_bits_portable(const std::uint8_t* p, std::size_t n, TopBitCounts& out) {
  for (std::size_t x = 0; x < n; ++x, p += 3) {
    ++out[0][p[0] >> 6];
    ++out[1][p[1] >> 6];
    ++out[2][p[2] >> 6];
  }
}

#if defined(__x86_64__)
// 32 pixels (96 bytes) a step: each byte's top two bits compared with the
// three non-zero values into byte counters per lane, which are folded into
// the channels' counts (lane i of the 96 bytes is channel i mod 3) before
// they could overflow.
__attribute__((target("avx2"))) void top_bits_avx2(const std::uint8_t* p, std::size_t n, TopBitCounts& out) {
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i v1 = _mm256_set1_epi8(0x40);
  const __m256i v2 = _mm256_set1_epi8(static_cast<char>(0x80));
  std::size_t x = 0;
  while (x + 32 <= n) {
    const std::size_t steps = std::min<std::size_t>((n - x) / 32, 255);
    __m256i a1 = _mm256_setzero_si256(), a2 = a1, a3 = a1;  // bytes 0-31
    __m256i b1 = a1, b2 = a1, b3 = a1;                      // bytes 32-63
    __m256i c1 = a1, c2 = a1, c3 = a1;                      // bytes 64-95
    for (std::size_t i = 0; i < steps; ++i, p += 96) {
      const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), top);
      const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), top);
      const __m256i c = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)), top);
      a1 = _mm256_sub_epi8(a1, _mm256_cmpeq_epi8(a, v1));
      a2 = _mm256_sub_epi8(a2, _mm256_cmpeq_epi8(a, v2));
      a3 = _mm256_sub_epi8(a3, _mm256_cmpeq_epi8(a, top));
      b1 = _mm256_sub_epi8(b1, _mm256_cmpeq_epi8(b, v1));
      b2 = _mm256_sub_epi8(b2, _mm256_cmpeq_epi8(b, v2));
      b3 = _mm256_sub_epi8(b3, _mm256_cmpeq_epi8(b, top));
      c1 = _mm256_sub_epi8(c1, _mm256_cmpeq_epi8(c, v1));
      c2 = _mm256_sub_epi8(c2, _mm256_cmpeq_epi8(c, v2));
      c3 = _mm256_sub_epi8(c3, _mm256_cmpeq_epi8(c, top));
    }
    x += steps * 32;
    alignas(32) std::uint8_t lanes[3][96];  // [value - 1][byte of the 96]
    const __m256i* sets[3][3] = {{&a1, &b1, &c1}, {&a2, &b2, &c2}, {&a3, &b3, &c3}};
    for (int v = 0; v < 3; ++v)
      for (int part = 0; part < 3; ++part)
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[v] + 32 * part), *sets[v][part]);
    for (int v = 0; v < 3; ++v)
      for (int lane = 0; lane < 96; ++lane) out[lane % 3][v + 1] += lanes[v][lane];
  }
  top_bits_portable(p, n - x, out);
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

// The pixels of `bin` in the rows: their count and channel sums.
ChannelSums bin_sums(const RgbFrame& frame, std::uint32_t first_row, std::uint32_t end, std::uint32_t bin) {
#if defined(__x86_64__)
  const bool vector = cpu_has_avx2();
#endif
  ChannelSums sums;
  // Rows without padding between them are taken as one run.
  const bool packed = frame.stride == std::size_t{frame.width} * 3;
  const std::size_t run = packed ? std::size_t{frame.width} * (end - first_row) : frame.width;
  for (std::uint32_t row = first_row; row < end; row = packed ? end : row + 1) {
#if defined(__x86_64__)
    if (vector)
      sums_avx2(row_ptr(frame, row), run, bin, sums);
    else
#endif
      sums_portable(row_ptr(frame, row), run, bin, sums);
  }
  return sums;
}

Rgb8 mean_of(const ChannelSums& sums) {
  if (sums.count == 0) return {};
  return {static_cast<std::uint8_t>(sums.r / sums.count), static_cast<std::uint8_t>(sums.g / sums.count),
          static_cast<std::uint8_t>(sums.b / sums.count)};
}

// The top-bit counts of rows [first_row, end).
TopBitCounts top_bits(const RgbFrame& frame, std::uint32_t first_row, std::uint32_t end) {
#if defined(__x86_64__)
  const bool vector = cpu_has_avx2();
#endif
  TopBitCounts counts{};
  const bool packed = frame.stride == std::size_t{frame.width} * 3;
  const std::size_t run = packed ? std::size_t{frame.width} * (end - first_row) : frame.width;
  for (std::uint32_t row = first_row; row < end; row = packed ? end : row + 1) {
#if defined(__x86_64__)
    if (vector)
      top_bits_avx2(row_ptr(frame, row), run, counts);
    else
#endif
      top_bits_portable(row_ptr(frame, row), run, counts);
  }
  const std::uint64_t pixels = std::uint64_t{frame.width} * (end - first_row);
  for (auto& channel : counts) channel[0] = pixels - channel[1] - channel[2] - channel[3];
  return counts;
}

// The only bin that can hold more than half of `pixels`: a bin that does
// holds more than half of them in each channel's top bits as well. None when
// some channel has no such value.
std::optional<std::uint32_t> majority_bin(const TopBitCounts& counts, std::uint64_t pixels) {
  std::uint32_t bin = 0;
  for (const auto& channel : counts) {
    const auto value = std::find_if(channel.begin(), channel.end(), [&](std::uint64_t n) { return n * 2 > pixels; });
    if (value == channel.end()) return std::nullopt;
    bin = bin * 4 + static_cast<std::uint32_t>(value - channel.begin());
  }
  return bin;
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
  return {fullest.count == 0 ? Rgb8{} : mean_of(bin_sums(frame, first_row, end, fullest.bin)), fullest.count};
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
  // A solid background is a bin holding more than half of the content's
  // pixels, which is then the fullest bin; other pictures carry no colour.
  // Only the one bin that could be it is counted, and only when every
  // channel's top bits leave one.
  const std::uint32_t end = rows_end(frame, out.top_inset, rows);
  const auto candidate =
      majority_bin(top_bits(frame, out.top_inset, end), std::uint64_t{frame.width} * (end - out.top_inset));
  if (!candidate) return out;
  const ChannelSums sums = bin_sums(frame, out.top_inset, end, *candidate);
  out.solid_background = sums.count * 2 > std::uint64_t{rows} * frame.width;
  if (out.solid_background) out.background_color = mean_of(sums);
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
