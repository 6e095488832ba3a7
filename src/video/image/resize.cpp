#include "video/image/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu_features.h"

namespace hx::video {
namespace {

// Fixed-point weights of 14 bits: every weight fits a signed 16-bit lane, so
// the vector passes multiply pairs of taps at once, and the sums of 8-bit
// samples times weights stay far inside 32 bits.
constexpr int kPrecisionBits = kResizePrecisionBits;
constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

}  // namespace

void build_axis_weights(AxisWeights& axis, std::uint32_t in_size, std::uint32_t out_size) {
  if (axis.in_size == in_size && axis.out_size == out_size && !axis.first.empty()) return;
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  const double filter_scale = std::max(scale, 1.0);
  const double support = 1.0 * filter_scale;
  const auto taps_max = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);

  axis.in_size = in_size;
  axis.out_size = out_size;
  axis.taps_max = taps_max;
  axis.first.assign(out_size, 0);
  axis.count.assign(out_size, 0);
  axis.weights.assign(static_cast<std::size_t>(out_size) * taps_max, 0);

  std::vector<double> w(taps_max);
  for (std::uint32_t o = 0; o < out_size; ++o) {
    const double center = (o + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(center - support + 0.5);
    auto hi = static_cast<std::int64_t>(center + support + 0.5);
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in_size);
    auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(hi - lo, 0), taps_max));
    double total = 0.0;
    for (std::uint32_t k = 0; k < n; ++k) {
      w[k] = triangle((static_cast<double>(lo + k) + 0.5 - center) / filter_scale);
      total += w[k];
    }
    if (total <= 0.0) {
      // No tap carries weight (cannot happen for a sane geometry): take the
      // nearest pixel so the output is still defined.
      n = 1;
      w[0] = 1.0;
      total = 1.0;
      lo = std::min<std::int64_t>(static_cast<std::int64_t>(center), in_size - 1);
    }
    axis.first[o] = static_cast<std::uint32_t>(lo);
    axis.count[o] = n;
    std::int32_t* dst = axis.weights.data() + static_cast<std::size_t>(o) * taps_max;
    std::int32_t sum = 0;
    std::uint32_t largest = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      dst[k] = static_cast<std::int32_t>(std::lround(w[k] / total * (1 << kPrecisionBits)));
      sum += dst[k];
      if (dst[k] > dst[largest]) largest = k;
    }
    // The rounded weights sum to exactly one, so a flat colour stays flat.
    dst[largest] += (1 << kPrecisionBits) - sum;
  }
}

namespace {

inline std::uint8_t clamp8(std::int32_t v) {
  v >>= kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Scales every row of `rows` packed RGB rows horizontally.
void horizontal_pass(const AxisWeights& axis, const std::uint8_t* src, std::size_t src_stride, std::uint32_t rows,
                     std::uint8_t* dst, std::size_t dst_stride) {
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t* in = src + r * src_stride;
    std::uint8_t* out = dst + r * dst_stride;
    for (std::uint32_t o = 0; o < axis.out_size; ++o) {
      const std::int32_t* w = axis.weights.data() + static_cast<std::size_t>(o) * axis.taps_max;
      const std::uint8_t* p = in + static_cast<std::size_t>(axis.first[o]) * 3;
      std::int32_t r0 = kHalf, g0 = kHalf, b0 = kHalf;
      for (std::uint32_t k = 0, n = axis.count[o]; k < n; ++k, p += 3) {
        r0 += p[0] * w[k];
        g0 += p[1] * w[k];
        b0 += p[2] * w[k];
      }
      out[o * 3] = clamp8(r0);
      out[o * 3 + 1] = clamp8(g0);
      out[o * 3 + 2] = clamp8(b0);
    }
  }
}

// Scales vertically: every output row is a weighted sum of whole input rows,
// which keeps the inner loop running along contiguous bytes.
void vertical_pass(const AxisWeights& axis, const std::uint8_t* src, std::size_t row_bytes, std::uint8_t* dst,
                   std::vector<std::int32_t>& acc) {
  acc.resize(row_bytes);
  for (std::uint32_t o = 0; o < axis.out_size; ++o) {
    std::fill(acc.begin(), acc.end(), kHalf);
    const std::int32_t* w = axis.weights.data() + static_cast<std::size_t>(o) * axis.taps_max;
    for (std::uint32_t k = 0, n = axis.count[o]; k < n; ++k) {
      const std::uint8_t* in = src + (static_cast<std::size_t>(axis.first[o]) + k) * row_bytes;
      const std::int32_t wk = w[k];
      std::int32_t* a = acc.data();
      for (std::size_t i = 0; i < row_bytes; ++i) a[i] += in[i] * wk;
    }
    std::uint8_t* out = dst + static_cast<std::size_t>(o) * row_bytes;
    for (std::size_t i = 0; i < row_bytes; ++i) out[i] = clamp8(acc[i]);
  }
}

#if defined(__x86_64__)

// The AVX2 form of both passes. The sums are the same 32-bit integer sums as
// above, so the bytes come out identical; each multiply-add instruction takes
// two taps of eight 16-bit samples against a pair of 16-bit weights.
//
// Horizontally, eight rows go at once: they are transposed so that every
// source byte column holds its eight rows side by side, each output byte is
// then eight lanes of one multiply-add per pair of taps, and the result is
// transposed back. Every output reads the same number of taps (the widest
// footprint), its window moved inside the row and the missing taps weighted
// 0; an odd count reads one more column of weight 0 (the transposed block
// has one spare column for it).
struct WideWeights {
  std::uint32_t pairs = 0;  // pairs of taps a position
  std::vector<std::uint32_t> first;
  std::vector<std::int32_t> paired;  // `pairs` a position, see pair_weights
};

// The `n` weights at `w` as pairs of 16-bit lanes in 32-bit words, the first
// of a pair low; an odd count ends with a pair whose second weight is 0.
void pair_weights(const std::int32_t* w, std::uint32_t n, std::int32_t* out) {
  for (std::uint32_t k = 0; k < n; k += 2) {
    const std::uint32_t second = k + 1 < n ? static_cast<std::uint32_t>(w[k + 1]) : 0;
    out[k / 2] = static_cast<std::int32_t>(static_cast<std::uint32_t>(w[k]) | (second << 16));
  }
}

// The vertical weights paired the same way, `(taps_max + 1) / 2` a position.
void pair_axis_weights(const AxisWeights& axis, std::vector<std::int32_t>& paired) {
  const std::size_t stride = (axis.taps_max + 1) / 2;
  paired.assign(axis.out_size * stride, 0);
  for (std::uint32_t o = 0; o < axis.out_size; ++o)
    pair_weights(axis.weights.data() + o * std::size_t{axis.taps_max}, axis.count[o], paired.data() + o * stride);
}

void build_wide_weights(const AxisWeights& axis, WideWeights& wide) {
  // The taps of weight 0 at either end of a footprint add nothing and are left out.
  std::vector<std::uint32_t> lead(axis.out_size, 0), used(axis.out_size, 0);
  std::uint32_t taps = 1;
  for (std::uint32_t o = 0; o < axis.out_size; ++o) {
    const std::int32_t* w = axis.weights.data() + static_cast<std::size_t>(o) * axis.taps_max;
    std::uint32_t from = 0, to = axis.count[o];
    while (from < to && w[from] == 0) ++from;
    while (to > from && w[to - 1] == 0) --to;
    lead[o] = from;
    used[o] = to - from;
    taps = std::max(taps, used[o]);
  }
  wide.pairs = (taps + 1) / 2;
  wide.first.assign(axis.out_size, 0);
  wide.paired.assign(static_cast<std::size_t>(axis.out_size) * wide.pairs, 0);
  std::vector<std::int32_t> window(taps);
  for (std::uint32_t o = 0; o < axis.out_size; ++o) {
    // The used taps lie inside the row and taps <= in_size, so the window
    // [start, start + taps) covers them and stays inside the row.
    const std::uint32_t begin = axis.first[o] + lead[o];
    const std::uint32_t start = std::min(begin, axis.in_size - taps);
    wide.first[o] = start;
    const std::int32_t* w = axis.weights.data() + static_cast<std::size_t>(o) * axis.taps_max + lead[o];
    std::fill(window.begin(), window.end(), 0);
    for (std::uint32_t k = 0; k < used[o]; ++k) window[(begin - start) + k] = w[k];
    pair_weights(window.data(), taps, wide.paired.data() + static_cast<std::size_t>(o) * wide.pairs);
  }
}

// Transposes two blocks of 8 rows of 16 bytes, one in each 128-bit half:
// out[m] holds bytes 2m and 2m + 1 of the rows of its half, eight each, row 0
// first.
__attribute__((target("avx2"))) inline void transpose_8x16x2(const __m256i (&r)[8], __m256i (&out)[8]) {
  const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpackhi_epi8(r[0], r[1]);
  const __m256i a2 = _mm256_unpacklo_epi8(r[2], r[3]), a3 = _mm256_unpackhi_epi8(r[2], r[3]);
  const __m256i a4 = _mm256_unpacklo_epi8(r[4], r[5]), a5 = _mm256_unpackhi_epi8(r[4], r[5]);
  const __m256i a6 = _mm256_unpacklo_epi8(r[6], r[7]), a7 = _mm256_unpackhi_epi8(r[6], r[7]);
  // Rows 0-3 (b0-b3) and 4-7 (b4-b7) of bytes 0-3, 4-7, 8-11 and 12-15.
  const __m256i b0 = _mm256_unpacklo_epi16(a0, a2), b1 = _mm256_unpackhi_epi16(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi16(a1, a3), b3 = _mm256_unpackhi_epi16(a1, a3);
  const __m256i b4 = _mm256_unpacklo_epi16(a4, a6), b5 = _mm256_unpackhi_epi16(a4, a6);
  const __m256i b6 = _mm256_unpacklo_epi16(a5, a7), b7 = _mm256_unpackhi_epi16(a5, a7);
  out[0] = _mm256_unpacklo_epi32(b0, b4);
  out[1] = _mm256_unpackhi_epi32(b0, b4);
  out[2] = _mm256_unpacklo_epi32(b1, b5);
  out[3] = _mm256_unpackhi_epi32(b1, b5);
  out[4] = _mm256_unpacklo_epi32(b2, b6);
  out[5] = _mm256_unpackhi_epi32(b2, b6);
  out[6] = _mm256_unpacklo_epi32(b3, b7);
  out[7] = _mm256_unpackhi_epi32(b3, b7);
}

__attribute__((target("avx2"))) inline void store_halves(std::uint8_t* low, std::uint8_t* high, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(v, 1));
}

__attribute__((target("avx2"))) inline __m256i load_halves(const std::uint8_t* low, const std::uint8_t* high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// The bytes of eight rows as columns: column j of the block at cols[j * 8].
__attribute__((target("avx2"))) void columns_of_rows(const std::uint8_t* const (&rows)[8], std::size_t row_bytes,
                                                     std::uint8_t* cols) {
  std::size_t j = 0;
  for (; j + 32 <= row_bytes; j += 32) {
    __m256i r[8], out[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i] + j));
    transpose_8x16x2(r, out);
    for (int m = 0; m < 8; ++m) store_halves(cols + (j + 2 * m) * 8, cols + (j + 16 + 2 * m) * 8, out[m]);
  }
  for (; j < row_bytes; ++j)
    for (int i = 0; i < 8; ++i) cols[j * 8 + i] = rows[i][j];
}

// The reverse: column q of `cols` (eight bytes) goes to byte q of the rows.
__attribute__((target("avx2"))) void rows_of_columns(const std::uint8_t* cols, std::size_t row_bytes,
                                                     std::uint8_t* const (&rows)[8]) {
  std::size_t q = 0;
  for (; q + 32 <= row_bytes; q += 32) {
    __m256i v[8], t[8];
    for (int i = 0; i < 8; ++i) v[i] = load_halves(cols + (q + 2 * i) * 8, cols + (q + 16 + 2 * i) * 8);
    // t[m] for m < 4: rows 2m and 2m + 1 of the even columns; t[4 + m]: of the odd ones.
    transpose_8x16x2(v, t);
    for (int m = 0; m < 4; ++m) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[2 * m] + q), _mm256_unpacklo_epi8(t[m], t[4 + m]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[2 * m + 1] + q), _mm256_unpackhi_epi8(t[m], t[4 + m]));
    }
  }
  for (; q < row_bytes; ++q)
    for (int i = 0; i < 8; ++i) rows[i][q] = cols[q * 8 + i];
}

// Eight 32-bit sums as bytes, shifted and clamped as clamp8 does.
__attribute__((target("avx2"))) inline __m128i bytes_of_sums(__m256i sums) {
  const __m256i shifted = _mm256_srai_epi32(sums, kPrecisionBits);
  const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(shifted), _mm256_extracti128_si256(shifted, 1));
  return _mm_packus_epi16(words, words);
}

// One channel of the eight rows of a block at a tap (at `p`) and at the next
// tap (24 bytes on), interleaved, as words.
__attribute__((target("avx2"))) inline __m256i tap_pair(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 24))));
}

__attribute__((target("avx2"))) void horizontal_pass_avx2(const AxisWeights& axis, const WideWeights& wide,
                                                          const std::uint8_t* src, std::size_t src_stride,
                                                          std::uint32_t rows, std::uint8_t* dst, std::size_t dst_stride,
                                                          std::vector<std::uint8_t>& cols,
                                                          std::vector<std::uint8_t>& out_cols) {
  const std::size_t src_row = std::size_t{axis.in_size} * 3;
  const std::size_t dst_row = std::size_t{axis.out_size} * 3;
  cols.resize((src_row + 3) * 8);  // and the spare column of weight 0
  out_cols.resize(dst_row * 8 + 8);
  const std::uint32_t pairs = wide.pairs;
  const __m256i half = _mm256_set1_epi32(kHalf);
  std::uint32_t r = 0;
  for (; r + 8 <= rows; r += 8) {
    const std::uint8_t* in[8];
    std::uint8_t* out[8];
    for (int i = 0; i < 8; ++i) {
      in[i] = src + (r + i) * src_stride;
      out[i] = dst + (r + i) * dst_stride;
    }
    columns_of_rows(in, src_row, cols.data());
    for (std::uint32_t o = 0; o < axis.out_size; ++o) {
      const std::int32_t* w = wide.paired.data() + static_cast<std::size_t>(o) * pairs;
      const std::uint8_t* p = cols.data() + static_cast<std::size_t>(wide.first[o]) * 24;
      __m256i s0 = half, s1 = half, s2 = half;
      for (std::uint32_t k = 0; k < pairs; ++k, p += 48) {
        const __m256i wk = _mm256_set1_epi32(w[k]);
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(tap_pair(p), wk));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(tap_pair(p + 8), wk));
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(tap_pair(p + 16), wk));
      }
      std::uint8_t* q = out_cols.data() + static_cast<std::size_t>(o) * 24;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_unpacklo_epi64(bytes_of_sums(s0), bytes_of_sums(s1)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 16), bytes_of_sums(s2));
    }
    rows_of_columns(out_cols.data(), dst_row, out);
  }
  // The last rows of a height that is not a multiple of 8.
  if (r < rows) horizontal_pass(axis, src + r * src_stride, src_stride, rows - r, dst + r * dst_stride, dst_stride);
}

// `paired` holds the axis's weights as pair_axis_weights makes them.
__attribute__((target("avx2"))) void vertical_pass_avx2(const AxisWeights& axis,
                                                        const std::vector<std::int32_t>& pairs_of,
                                                        const std::uint8_t* src, std::size_t row_bytes,
                                                        std::uint8_t* dst) {
  const __m256i half = _mm256_set1_epi32(kHalf), zero = _mm256_setzero_si256();
  const std::size_t stride = (axis.taps_max + 1) / 2;
  for (std::uint32_t o = 0; o < axis.out_size; ++o) {
    const std::int32_t* w = axis.weights.data() + static_cast<std::size_t>(o) * axis.taps_max;
    const std::int32_t* paired = pairs_of.data() + o * stride;
    const std::uint8_t* first = src + static_cast<std::size_t>(axis.first[o]) * row_bytes;
    const std::uint32_t n = axis.count[o], pairs = n / 2;
    // The last tap of an odd count alone: its row has no next row to pair with.
    const __m256i odd_weight = _mm256_set1_epi32(n % 2 ? paired[pairs] : 0);
    std::uint8_t* out = dst + static_cast<std::size_t>(o) * row_bytes;
    std::size_t i = 0;
    for (; i + 16 <= row_bytes; i += 16) {
      // 16 bytes of each row as words; a pair of rows interleaved by words
      // puts bytes 0-3 and 8-11 in `lo`, 4-7 and 12-15 in `hi`.
      __m256i lo = half, hi = half;
      const std::uint8_t* in = first + i;
      for (std::uint32_t k = 0; k < pairs; ++k, in += 2 * row_bytes) {
        const __m256i wk = _mm256_set1_epi32(paired[k]);
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + row_bytes)));
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wk));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wk));
      }
      if (n % 2) {
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, zero), odd_weight));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, zero), odd_weight));
      }
      // Packing within the halves puts the words back in byte order.
      const __m256i words =
          _mm256_packus_epi32(_mm256_srai_epi32(lo, kPrecisionBits), _mm256_srai_epi32(hi, kPrecisionBits));
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
    }
    for (; i < row_bytes; ++i) {
      std::int32_t acc = kHalf;
      for (std::uint32_t k = 0; k < n; ++k) acc += first[k * row_bytes + i] * w[k];
      out[i] = clamp8(acc);
    }
  }
}

#endif

// The calling thread's resizer: weights of the last sizes and scratch space.
struct Resizer {
  AxisWeights horizontal;
  AxisWeights vertical;
  std::vector<std::uint8_t> between;
  std::vector<std::int32_t> acc;
#if defined(__x86_64__)
  WideWeights wide;
  std::uint32_t wide_in = 0, wide_out = 0;
  std::vector<std::int32_t> vertical_pairs;
  std::uint32_t pairs_in = 0, pairs_out = 0;
  std::vector<std::uint8_t> cols, out_cols;
#endif
};

Resizer& thread_resizer() {
  thread_local Resizer resizer;
  return resizer;
}

void run_horizontal(Resizer& rz, bool wide, const std::uint8_t* src, std::size_t src_stride, std::uint32_t rows,
                    std::uint8_t* dst, std::size_t dst_stride) {
#if defined(__x86_64__)
  if (wide) {
    if (rz.wide_in != rz.horizontal.in_size || rz.wide_out != rz.horizontal.out_size) {
      build_wide_weights(rz.horizontal, rz.wide);
      rz.wide_in = rz.horizontal.in_size;
      rz.wide_out = rz.horizontal.out_size;
    }
    horizontal_pass_avx2(rz.horizontal, rz.wide, src, src_stride, rows, dst, dst_stride, rz.cols, rz.out_cols);
    return;
  }
#endif
  (void)wide;
  horizontal_pass(rz.horizontal, src, src_stride, rows, dst, dst_stride);
}

void run_vertical(Resizer& rz, bool wide, const std::uint8_t* src, std::size_t row_bytes, std::uint8_t* dst) {
#if defined(__x86_64__)
  if (wide) {
    if (rz.pairs_in != rz.vertical.in_size || rz.pairs_out != rz.vertical.out_size) {
      pair_axis_weights(rz.vertical, rz.vertical_pairs);
      rz.pairs_in = rz.vertical.in_size;
      rz.pairs_out = rz.vertical.out_size;
    }
    vertical_pass_avx2(rz.vertical, rz.vertical_pairs, src, row_bytes, dst);
    return;
  }
#endif
  (void)wide;
  vertical_pass(rz.vertical, src, row_bytes, dst, rz.acc);
}

Status resize_with(bool wide, std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                   std::uint32_t dst_width, std::uint32_t dst_height, std::span<std::uint8_t> dst) {
  const std::size_t dst_len = std::size_t{dst_width} * dst_height * 3;
  if (dst.size() != dst_len) return fail("validated RGB destination buffer");

  if (src_width == dst_width && src_height == dst_height) {
    if (src.size() != dst.size()) return fail("RGB source and destination lengths differ");
    if (!dst.empty()) std::memcpy(dst.data(), src.data(), dst.size());
    return ok();
  }

  const std::size_t src_len = std::size_t{src_width} * src_height * 3;
  if (src.size() < src_len) return fail("validated RGB buffer");
  if (dst_width == 0 || dst_height == 0 || src_width == 0 || src_height == 0) return ok();

  Resizer& rz = thread_resizer();
  const std::size_t src_row = std::size_t{src_width} * 3;
  const std::size_t dst_row = std::size_t{dst_width} * 3;

  if (src_width == dst_width) {
    build_axis_weights(rz.vertical, src_height, dst_height);
    run_vertical(rz, wide, src.data(), src_row, dst.data());
    return ok();
  }
  build_axis_weights(rz.horizontal, src_width, dst_width);
  if (src_height == dst_height) {
    run_horizontal(rz, wide, src.data(), src_row, src_height, dst.data(), dst_row);
    return ok();
  }
  build_axis_weights(rz.vertical, src_height, dst_height);
  rz.between.resize(std::size_t{src_height} * dst_row);
  run_horizontal(rz, wide, src.data(), src_row, src_height, rz.between.data(), dst_row);
  run_vertical(rz, wide, rz.between.data(), dst_row, dst.data());
  return ok();
}

}  // namespace

Status resize_rgb(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                  std::uint32_t dst_width, std::uint32_t dst_height, std::span<std::uint8_t> dst) {
  return resize_with(cpu_has_avx2(), src, src_width, src_height, dst_width, dst_height, dst);
}

Status resize_rgb_portable(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                           std::uint32_t dst_width, std::uint32_t dst_height, std::span<std::uint8_t> dst) {
  return resize_with(false, src, src_width, src_height, dst_width, dst_height, dst);
}

}  // namespace hx::video
