#include "video/smart_crop/preprocess/shrink.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu_features.h"
#include "video/image/resize.h"

namespace hx::video {
namespace {

constexpr int kPrecisionBits = kResizePrecisionBits;
constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);
// A group's 32-bit sums fill one 512-bit register: at most 16 output bytes.
constexpr std::size_t kMostGroupBytes = 16;

// resize_rgb's weights of one axis for a shrink: per output position the
// first source index and the weights of its taps.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::vector<std::int32_t>> weights;
};

Taps axis_taps(std::uint32_t in_size, std::uint32_t out_size) {
  AxisWeights axis;
  build_axis_weights(axis, in_size, out_size);
  Taps t;
  t.first = std::move(axis.first);
  t.weights.resize(out_size);
  for (std::uint32_t o = 0; o < out_size; ++o) {
    const auto row = axis.weights.begin() + std::ptrdiff_t{o} * axis.taps_max;
    t.weights[o].assign(row, row + axis.count[o]);
  }
  return t;
}

// The pick indices and weights of one pair of taps for one group, side by
// side on a cache line each so that the kernel's two loads of them never
// straddle lines.
struct alignas(64) PairCell {
  std::uint8_t pick[64];    // permute indices into the group's window
  std::int32_t paired[16];  // 16 pairs of 16-bit weights
};

// The row pass of one width change, laid out for the permute kernel. A
// group's taps come from one window of the source row: one register of 64
// bytes where the taps of five whole pixels fit (15 output bytes a group,
// one single-source permute a pair), else two registers for 16 output bytes
// of any mix of channels (a two-source permute a pair).
struct RowPlan {
  std::uint32_t in_width = 0, out_width = 0;
  bool vectorised = false;
  bool narrow = false;  // 64-byte windows, 15 output bytes a group
  Taps taps;
  std::uint32_t pairs = 0;           // pairs of taps a group reads
  std::size_t group_bytes = 0;       // output bytes a group
  std::size_t groups = 0;            // whole groups of output bytes a row
  std::vector<std::uint32_t> start;  // window start in the source row, per group
  std::vector<PairCell> cells;       // per group and pair
};

// Lays the plan's groups out for windows of `window` bytes and groups of
// `group_bytes`; false when some group's taps do not fit its window.
bool lay_out_groups(RowPlan& plan, std::size_t group_bytes, std::size_t window) {
  constexpr std::uint32_t kMostPairs = 4;
  constexpr std::size_t kMostTaps = 2 * kMostPairs;
  const std::size_t in_row = std::size_t{plan.in_width} * 3, out_row = std::size_t{plan.out_width} * 3;
  plan.group_bytes = group_bytes;
  plan.groups = out_row / group_bytes;
  plan.start.assign(plan.groups, 0);
  plan.cells.assign(plan.groups * plan.pairs, PairCell{});
  for (std::size_t g = 0; g < plan.groups; ++g) {
    // The source byte and weight of every tap of the group, per output byte.
    std::size_t index[kMostGroupBytes][kMostTaps] = {};
    std::int32_t weight[kMostGroupBytes][kMostTaps] = {};
    std::size_t low = in_row;
    for (std::size_t j = 0; j < group_bytes; ++j) {
      const std::size_t q = g * group_bytes + j, o = q / 3, c = q % 3;
      const auto& w = plan.taps.weights[o];
      for (std::size_t k = 0; k < w.size(); ++k) {
        index[j][k] = 3 * (std::size_t{plan.taps.first[o]} + k) + c;
        weight[j][k] = w[k];
        low = std::min(low, index[j][k]);
      }
    }
    if (low == in_row) low = 0;  // no tap in the group: all weights 0
    const std::size_t begin = std::min(low, in_row - window);
    plan.start[g] = static_cast<std::uint32_t>(begin);
    for (std::uint32_t p = 0; p < plan.pairs; ++p) {
      PairCell& cell = plan.cells[g * plan.pairs + p];
      for (std::size_t j = 0; j < group_bytes; ++j) {
        for (std::size_t s = 0; s < 2; ++s) {
          const std::size_t k = 2 * p + s;
          if (weight[j][k] == 0) continue;
          const std::size_t at = index[j][k] - begin;
          if (index[j][k] < begin || at >= window) return false;
          cell.pick[j * 4 + s * 2] = static_cast<std::uint8_t>(at);
        }
        cell.paired[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(weight[j][2 * p] & 0xffff) |
                                                   (static_cast<std::uint32_t>(weight[j][2 * p + 1]) << 16));
      }
    }
  }
  return true;
}

RowPlan make_row_plan(std::uint32_t in_width, std::uint32_t out_width) {
  RowPlan plan;
  plan.in_width = in_width;
  plan.out_width = out_width;
  plan.taps = axis_taps(in_width, out_width);
  std::size_t most = 1;
  for (const auto& w : plan.taps.weights) most = std::max(most, w.size());
  plan.pairs = static_cast<std::uint32_t>((most + 1) / 2);
  // Beyond four pairs (shrinking by more than about 4:1) the permutes cost
  // as much as resize_rgb's transposed rows.
  constexpr std::uint32_t kMostPairs = 4;
  constexpr std::size_t kWideWindow = 128;
  if (std::size_t{in_width} * 3 < kWideWindow || plan.pairs > kMostPairs) return plan;
  plan.narrow = lay_out_groups(plan, 15, 64);
  plan.vectorised = plan.narrow || lay_out_groups(plan, kMostGroupBytes, kWideWindow);
  if (!plan.vectorised) {
    plan.start.clear();
    plan.cells.clear();
  }
  return plan;
}

// The output bytes of a row from `from` on, one at a time.
void shrink_row_tail(const RowPlan& plan, const std::uint8_t* in, std::uint8_t* out, std::size_t from) {
  const std::size_t out_row = std::size_t{plan.out_width} * 3;
  for (std::size_t q = from; q < out_row; ++q) {
    const std::size_t o = q / 3, c = q % 3;
    const auto& w = plan.taps.weights[o];
    const std::uint8_t* p = in + std::size_t{plan.taps.first[o]} * 3 + c;
    std::int32_t acc = kHalf;
    for (std::size_t k = 0; k < w.size(); ++k) acc += p[3 * k] * w[k];
    acc >>= kPrecisionBits;
    out[q] = static_cast<std::uint8_t>(acc < 0 ? 0 : (acc > 255 ? 255 : acc));
  }
}

#if defined(__x86_64__)

// Rows [first, first + N) of the row pass, side by side: each group's picks
// and weights are loaded once for all N rows, and the N rows' sums do not
// wait on each other, so one row's permutes overlap the others' multiply-
// adds. A 1080p sample to 640 x 360 took 0.78 ms with its source in the
// cache and 1.16 ms from memory one row at a time, 0.59 and 0.86 eight rows
// at a time (the loops over the rows unrolled: kept in arrays, the sums
// went through memory and the eight were slower than one).
template <std::uint32_t N>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline void permute_rows(const RowPlan& plan,
                                                                                const std::uint8_t* src,
                                                                                std::uint32_t first, std::uint8_t* dst,
                                                                                std::uint32_t ring) {
  const std::size_t in_row = std::size_t{plan.in_width} * 3, out_row = std::size_t{plan.out_width} * 3;
  const __m512i half = _mm512_set1_epi32(kHalf), zero = _mm512_setzero_si512();
  const __mmask64 low_bytes = 0x5555555555555555ull;  // the low byte of every 16-bit lane
  // Every lane; the zero-masking forms keep GCC from warning about the
  // unset operand of the plain ones.
  const __mmask16 kAll = 0xffff;
  const std::uint32_t pairs = plan.pairs;
  const std::size_t groups = plan.groups, group_bytes = plan.group_bytes;
  const std::uint32_t* const starts = plan.start.data();
  const PairCell* const cells = plan.cells.data();
  const std::uint8_t* in[N];
  std::uint8_t* out[N];
  for (std::uint32_t k = 0; k < N; ++k) {
    in[k] = src + (first + k) * in_row;
    out[k] = dst + ((first + k) % ring) * out_row;
  }
  const PairCell* cell = cells;
  if (plan.narrow) {
    // Fifteen bytes a group: the sixteenth lane's weights are 0 and its
    // byte is not stored.
    for (std::size_t g = 0; g < groups; ++g) {
      __m512i window[N], acc[N];
#pragma GCC unroll 8
      for (std::uint32_t k = 0; k < N; ++k) {
        window[k] = _mm512_loadu_si512(in[k] + starts[g]);
        acc[k] = half;
      }
      for (std::uint32_t p = 0; p < pairs; ++p, ++cell) {
        const __m512i pick = _mm512_load_si512(cell->pick), weights = _mm512_load_si512(cell->paired);
#pragma GCC unroll 8
        for (std::uint32_t k = 0; k < N; ++k) {
          const __m512i taps = _mm512_maskz_permutexvar_epi8(low_bytes, pick, window[k]);
          acc[k] = _mm512_add_epi32(acc[k], _mm512_maskz_madd_epi16(kAll, taps, weights));
        }
      }
#pragma GCC unroll 8
      for (std::uint32_t k = 0; k < N; ++k) {
        const __m512i shifted =
            _mm512_maskz_max_epi32(kAll, _mm512_maskz_srai_epi32(kAll, acc[k], kPrecisionBits), zero);
        _mm512_mask_storeu_epi8(out[k] + g * group_bytes, 0x7fff,
                                _mm512_castsi128_si512(_mm512_maskz_cvtusepi32_epi8(kAll, shifted)));
      }
    }
  } else {
    for (std::size_t g = 0; g < groups; ++g) {
      // The group's window, read once for all its pairs of taps.
      __m512i a[N], b[N], acc[N];
#pragma GCC unroll 8
      for (std::uint32_t k = 0; k < N; ++k) {
        const std::uint8_t* window = in[k] + starts[g];
        a[k] = _mm512_loadu_si512(window);
        b[k] = _mm512_loadu_si512(window + 64);
        acc[k] = half;
      }
      for (std::uint32_t p = 0; p < pairs; ++p, ++cell) {
        const __m512i pick = _mm512_load_si512(cell->pick), weights = _mm512_load_si512(cell->paired);
#pragma GCC unroll 8
        for (std::uint32_t k = 0; k < N; ++k) {
          const __m512i taps = _mm512_maskz_permutex2var_epi8(low_bytes, a[k], pick, b[k]);
          acc[k] = _mm512_add_epi32(acc[k], _mm512_maskz_madd_epi16(kAll, taps, weights));
        }
      }
#pragma GCC unroll 8
      for (std::uint32_t k = 0; k < N; ++k) {
        const __m512i shifted =
            _mm512_maskz_max_epi32(kAll, _mm512_maskz_srai_epi32(kAll, acc[k], kPrecisionBits), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + g * group_bytes),
                         _mm512_maskz_cvtusepi32_epi8(kAll, shifted));
      }
    }
  }
  for (std::uint32_t k = 0; k < N; ++k) shrink_row_tail(plan, in[k], out[k], groups * group_bytes);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void shrink_rows_permute(const RowPlan& plan,
                                                                                const std::uint8_t* src,
                                                                                std::uint32_t first_row,
                                                                                std::uint32_t rows, std::uint8_t* dst,
                                                                                std::uint32_t ring) {
  constexpr std::uint32_t kRows = 8;
  std::uint32_t r = first_row;
  for (; r + kRows <= first_row + rows; r += kRows) permute_rows<kRows>(plan, src, r, dst, ring);
  for (; r < first_row + rows; ++r) permute_rows<1>(plan, src, r, dst, ring);
}

// The column pass: each output row the weighted sum of its taps' rows, 32
// bytes at a time as 16-bit samples, two rows a multiply-add (resize_rgb's
// pass, twice as wide). Output rows [from, to), their source rows read from
// a ring of `ring` rows where row r sits at r % ring.
__attribute__((target("avx512f,avx512bw"))) void shrink_columns(const Taps& taps, const std::uint8_t* src,
                                                                std::uint32_t ring, std::size_t row_bytes,
                                                                std::uint8_t* dst, std::size_t from, std::size_t to) {
  const __mmask16 all = 0xffff;
  const __m512i half = _mm512_set1_epi32(kHalf), zero = _mm512_setzero_si512();
  std::vector<const std::uint8_t*> rows;
  for (std::size_t o = from; o < to; ++o) {
    const std::vector<std::int32_t>& w = taps.weights[o];
    const std::size_t n = w.size();
    rows.resize(n);
    for (std::size_t k = 0; k < n; ++k) rows[k] = src + ((std::size_t{taps.first[o]} + k) % ring) * row_bytes;
    std::uint8_t* out = dst + o * row_bytes;
    std::size_t i = 0;
    for (; i + 32 <= row_bytes; i += 32) {
      __m512i lo = half, hi = half;
      for (std::size_t k = 0; k < n; k += 2) {
        const bool pair = k + 1 < n;
        const __m512i wk = _mm512_set1_epi32(static_cast<std::int32_t>(
            static_cast<std::uint32_t>(w[k] & 0xffff) | (pair ? static_cast<std::uint32_t>(w[k + 1]) << 16 : 0u)));
        const __m512i a = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i)));
        const __m512i b =
            pair ? _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + i))) : zero;
        lo = _mm512_add_epi32(lo, _mm512_maskz_madd_epi16(all, _mm512_unpacklo_epi16(a, b), wk));
        hi = _mm512_add_epi32(hi, _mm512_maskz_madd_epi16(all, _mm512_unpackhi_epi16(a, b), wk));
      }
      // Packing within the 128-bit lanes puts the words back in byte order.
      const __m512i words = _mm512_packus_epi32(_mm512_maskz_srai_epi32(all, lo, kPrecisionBits),
                                                _mm512_maskz_srai_epi32(all, hi, kPrecisionBits));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_maskz_cvtusepi16_epi8(0xffffffffu, words));
    }
    for (; i < row_bytes; ++i) {
      std::int32_t acc = kHalf;
      for (std::size_t k = 0; k < n; ++k) acc += rows[k][i] * w[k];
      acc >>= kPrecisionBits;
      out[i] = static_cast<std::uint8_t>(acc < 0 ? 0 : (acc > 255 ? 255 : acc));
    }
  }
}

#endif

// The calling thread's plans of the last few width changes (a worker
// alternates between a few sizes) and its rows between the passes.
struct Shrinker {
  std::vector<RowPlan> plans;
  std::vector<std::uint8_t> between;
  std::uint32_t columns_in = 0, columns_out = 0;
  Taps columns;
  std::uint32_t ring = 0;  // rows of `between` the column pass needs at once
};

// Source rows are scaled a band at a time.
constexpr std::uint32_t kBand = 16;

// The rows the column pass must hold at once when, after each band of
// source rows, it makes every output row whose taps the bands so far hold,
// in order: over the bands, the most rows from the lowest first tap of an
// output row not yet made to the band's end. At most all of them.
std::uint32_t column_ring(const Taps& taps, std::uint32_t in_size) {
  const std::size_t out = taps.first.size();
  std::vector<std::uint32_t> lowest(out + 1, in_size);  // lowest first tap from o on
  for (std::size_t o = out; o-- > 0;) lowest[o] = std::min(lowest[o + 1], taps.first[o]);
  std::uint32_t most = 0;
  std::size_t o = 0;
  for (std::uint32_t y = 0; y < in_size; y += kBand) {
    const std::uint32_t to = std::min(in_size, y + kBand);
    most = std::max(most, to - std::min(lowest[o], y));
    while (o < out && taps.first[o] + taps.weights[o].size() <= to) ++o;
  }
  return std::min(std::max(most, 1u), in_size);
}

Shrinker& thread_shrinker() {
  thread_local Shrinker s;
  return s;
}

const RowPlan& row_plan(Shrinker& s, std::uint32_t in_width, std::uint32_t out_width) {
  for (const RowPlan& p : s.plans)
    if (p.in_width == in_width && p.out_width == out_width) return p;
  constexpr std::size_t kKept = 4;
  if (s.plans.size() == kKept) s.plans.erase(s.plans.begin());
  s.plans.push_back(make_row_plan(in_width, out_width));
  return s.plans.back();
}

}  // namespace

bool shrink_rows_vectorised(std::uint32_t src_width, std::uint32_t dst_width) {
  if (!cpu_has_avx512_byte_permutes() || dst_width == 0 || dst_width >= src_width) return false;
  return row_plan(thread_shrinker(), src_width, dst_width).vectorised;
}

Status shrink_rgb(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                  std::uint32_t dst_width, std::uint32_t dst_height, std::span<std::uint8_t> dst,
                  const SourceRowsRead& rows_read) {
#if defined(__x86_64__)
  const std::size_t src_len = std::size_t{src_width} * src_height * 3;
  const std::size_t dst_row = std::size_t{dst_width} * 3;
  const bool sizes_valid = dst.size() == dst_row * dst_height && src.size() >= src_len;
  if (sizes_valid && dst_height > 0 && shrink_rows_vectorised(src_width, dst_width)) {
    Shrinker& s = thread_shrinker();
    const RowPlan& plan = row_plan(s, src_width, dst_width);
    if (dst_height == src_height) {
      for (std::uint32_t y = 0; y < src_height; y += kBand) {
        const std::uint32_t n = std::min(kBand, src_height - y);
        shrink_rows_permute(plan, src.data(), y, n, dst.data(), src_height);
        if (rows_read) rows_read(y, y + n);
      }
      return ok();
    }
    if (s.columns_in != src_height || s.columns_out != dst_height) {
      s.columns = axis_taps(src_height, dst_height);
      s.columns_in = src_height;
      s.columns_out = dst_height;
      s.ring = column_ring(s.columns, src_height);
    }
    // The column pass follows the row pass band by band, so the rows
    // between the passes are read back while they are still in the cache.
    s.between.resize(dst_row * s.ring);
    std::size_t made = 0;
    for (std::uint32_t y = 0; y < src_height; y += kBand) {
      const std::uint32_t n = std::min(kBand, src_height - y);
      shrink_rows_permute(plan, src.data(), y, n, s.between.data(), s.ring);
      if (rows_read) rows_read(y, y + n);
      std::size_t ready = made;
      while (ready < dst_height && s.columns.first[ready] + s.columns.weights[ready].size() <= y + n) ++ready;
      shrink_columns(s.columns, s.between.data(), s.ring, dst_row, dst.data(), made, ready);
      made = ready;
    }
    return ok();
  }
#endif
  HX_TRY_STATUS(resize_rgb(src, src_width, src_height, dst_width, dst_height, dst));
  if (rows_read) rows_read(0, src_height);
  return ok();
}

}  // namespace hx::video
