#include "vision/motion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu_features.h"
#include "vision/geometry.h"
#include "vision/rgb_shuffle.h"

namespace hx::vision {
namespace {

constexpr float kMinPeak = 16.0f;
constexpr float kMaxMedian = 28.0f;
constexpr float kMinPeakAboveMedian = 12.0f;

bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// Sorts the values in total order. The key is its own inverse and equal keys
// are equal bit patterns, so sorting the keys as integers and turning them
// back gives the very sequence std::sort with total_less gives, without a
// call per comparison.
void sort_total(std::span<float> values, std::vector<std::int32_t>& keys) {
  keys.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(values[i]);
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = std::bit_cast<float>(total_order_key(std::bit_cast<float>(keys[i])));
}

// The cell bounds: every cell at least one pixel wide and high.
struct CellSpan {
  std::uint32_t from, to;
};

CellSpan cell_span(std::uint32_t i, std::uint32_t cells, std::uint32_t size) {
  const std::uint32_t from = i * size / cells;
  return {from, std::max((i + 1) * size / cells, from + 1)};
}

std::uint32_t pixel_luma(const std::uint8_t* p) { return ((3u * p[0] + 6u * p[1] + p[2]) * 6554u) >> 16; }

#if defined(__x86_64__)

// The luma of the pixels of a row with the same integer arithmetic as
// pixel_luma, sixteen or eight pixels at a time, split by the parity of x:
// pixel x goes to even[x / 2] or odd[x / 2]. Answers how many pixels it did;
// the caller does the rest one by one (row_luma_from).
__attribute__((target("avx2"))) std::uint32_t row_luma_avx2(const std::uint8_t* row, std::uint32_t w,
                                                            std::uint32_t* even, std::uint32_t* odd) {
  const ChannelShuffle shuffle[3] = {channel_shuffle(0), channel_shuffle(1), channel_shuffle(2)};
  const __m256i three = _mm256_set1_epi32(3), six = _mm256_set1_epi32(6), scale = _mm256_set1_epi32(6554);
  const __m256i by_parity = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  std::uint32_t x = 0;
  // Sixteen pixels at a time in 16-bit lanes: 3r + 6g + b stays below 2^12,
  // and the high half of its product with 6554 is the 32-bit form's shift.
  {
    const __m256i three16 = _mm256_set1_epi16(3), six16 = _mm256_set1_epi16(6),
                  scale16 = _mm256_set1_epi16(static_cast<short>(6554));
    // In each 128-bit lane: the even pixels' words first, then the odd ones'.
    const __m256i words_by_parity = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5,
                                                     8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (; x + 16 <= w; x += 16, row += 48) {
      const __m128i head0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
      const __m128i tail0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 16));
      const __m128i head1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 24));
      const __m128i tail1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 40));
      __m256i ch[3];
      for (int c = 0; c < 3; ++c)
        ch[c] = _mm256_cvtepu8_epi16(
            _mm_unpacklo_epi64(gather_channel(head0, tail0, shuffle[c]), gather_channel(head1, tail1, shuffle[c])));
      const __m256i sum = _mm256_add_epi16(
          _mm256_add_epi16(_mm256_mullo_epi16(ch[0], three16), _mm256_mullo_epi16(ch[1], six16)), ch[2]);
      const __m256i luma = _mm256_shuffle_epi8(_mm256_mulhi_epu16(sum, scale16), words_by_parity);
      // Quadwords: evens 0–6, odds 1–7, evens 8–14, odds 9–15; evens first.
      const __m256i ordered = _mm256_permute4x64_epi64(luma, 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(even + x / 2),
                          _mm256_cvtepu16_epi32(_mm256_castsi256_si128(ordered)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd + x / 2),
                          _mm256_cvtepu16_epi32(_mm256_extracti128_si256(ordered, 1)));
    }
  }
  for (; x + 8 <= w; x += 8, row += 24) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 16));
    __m256i ch[3];
    for (int c = 0; c < 3; ++c) ch[c] = _mm256_cvtepu8_epi32(gather_channel(head, tail, shuffle[c]));
    const __m256i sum =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(ch[0], three), _mm256_mullo_epi32(ch[1], six)), ch[2]);
    const __m256i luma = _mm256_permutevar8x32_epi32(_mm256_srli_epi32(_mm256_mullo_epi32(sum, scale), 16), by_parity);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even + x / 2), _mm256_castsi256_si128(luma));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + x / 2), _mm256_extracti128_si256(luma, 1));
  }
  return x;
}

// The same split luma thirty-two pixels at a time, where the processor has
// the AVX-512 byte permutes: one permute lays every pixel's red and green
// side by side in a 16-bit lane and one multiply-add weighs them, a second
// permute gives blue alone; 3r + 6g + b and its product with 6554 are the
// 16-bit form's above. A word permute puts the even pixels before the odd.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::uint32_t row_luma_avx512(const std::uint8_t* row,
                                                                                     std::uint32_t w,
                                                                                     std::uint32_t* even,
                                                                                     std::uint32_t* odd) {
  alignas(64) std::uint8_t red_green[64], blue[64];
  alignas(64) std::uint16_t by_parity[32];
  for (int i = 0; i < 32; ++i) {
    red_green[2 * i] = static_cast<std::uint8_t>(3 * i);
    red_green[2 * i + 1] = static_cast<std::uint8_t>(3 * i + 1);
    blue[2 * i] = static_cast<std::uint8_t>(3 * i + 2);
    blue[2 * i + 1] = 0;  // masked to zero
    by_parity[i] = static_cast<std::uint16_t>(i < 16 ? 2 * i : 2 * (i - 16) + 1);
  }
  const __m512i pick_rg = _mm512_load_si512(red_green), pick_b = _mm512_load_si512(blue);
  const __m512i order = _mm512_load_si512(by_parity);
  const __m512i weights = _mm512_set1_epi16(0x0603);  // 3 for red (low byte), 6 for green
  const __m512i scale = _mm512_set1_epi16(static_cast<short>(6554));
  const __mmask64 low_bytes = 0x5555555555555555ull;
  // Every lane; the zero-masking forms keep GCC from warning about the
  // unset operand of the plain ones.
  const __mmask16 kAll = 0xffff;
  std::uint32_t x = 0;
  for (; x + 32 <= w; x += 32, row += 96) {
    // 96 bytes: a whole register and the low half of the next.
    const __m512i a = _mm512_loadu_si512(row), b = _mm512_maskz_loadu_epi8(0xffffffffull, row + 64);
    const __m512i rg = _mm512_permutex2var_epi8(a, pick_rg, b);
    const __m512i bl = _mm512_maskz_permutex2var_epi8(low_bytes, a, pick_b, b);
    const __m512i sum = _mm512_add_epi16(_mm512_maddubs_epi16(rg, weights), bl);
    const __m512i luma = _mm512_permutexvar_epi16(order, _mm512_mulhi_epu16(sum, scale));
    _mm512_storeu_si512(even + x / 2, _mm512_maskz_cvtepu16_epi32(kAll, _mm512_maskz_extracti64x4_epi64(0xf, luma, 0)));
    _mm512_storeu_si512(odd + x / 2, _mm512_maskz_cvtepu16_epi32(kAll, _mm512_maskz_extracti64x4_epi64(0xf, luma, 1)));
  }
  return x;
}

__attribute__((target("avx2"))) std::uint32_t sum_avx2(const std::uint32_t* v, std::uint32_t n) {
  __m256i acc = _mm256_setzero_si256();
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_add_epi32(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)));
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  std::uint32_t sum = 0;
  for (std::uint32_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += v[i];
  return sum;
}

#endif

// Pixels [x, w) of a row one by one, split by parity as row_luma_avx2
// splits them. GCC 12 built with the undefined behaviour checks indexed
// `(x % 2 ? odd : even)[x / 2]` after a vectorised part from a stale copy of
// x and wrote outside the rows, so the two halves are stored apart.
void row_luma_from(std::uint32_t x, const std::uint8_t* row, std::uint32_t w, std::uint32_t* even, std::uint32_t* odd) {
  for (; x < w; ++x) {
    const std::uint32_t luma = pixel_luma(row + std::size_t{x} * 3);
    if (x % 2)
      odd[x / 2] = luma;
    else
      even[x / 2] = luma;
  }
}

// Luma of a whole row, split by parity, on the processor's best tier.
void row_luma(const std::uint8_t* row, std::uint32_t w, std::uint32_t* even, std::uint32_t* odd) {
  std::uint32_t x = 0;
#if defined(__x86_64__)
  if (cpu_has_avx512_byte_permutes()) x = row_luma_avx512(row, w, even, odd);
  if (cpu_has_avx2()) x += row_luma_avx2(row + std::size_t{x} * 3, w - x, even + x / 2, odd + x / 2);
#endif
  row_luma_from(x, row, w, even, odd);
}

// The sum of n values, on the processor's best tier.
std::uint32_t sum_of(const std::uint32_t* v, std::uint32_t n) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return sum_avx2(v, n);
#endif
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) sum += v[i];
  return sum;
}

// The grid from whole rows of luma: each sampled row once, then each cell's
// every second value as one run of the row's even or odd pixels.
LumaGrid luma_grid_by_rows(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
  LumaGrid grid{};
  std::vector<std::uint32_t> even(w / 2 + 8), odd(w / 2 + 8);
  for (std::uint32_t r = 0; r < kMotionRows; ++r) {
    const CellSpan rows = cell_span(r, kMotionRows, h);
    std::array<std::uint32_t, kMotionColumns> sums{}, counts{};
    for (std::uint32_t y = rows.from; y < rows.to; y += 2) {
      const std::uint8_t* row = rgb.data() + static_cast<std::size_t>(y) * w * 3;
      row_luma(row, w, even.data(), odd.data());
      for (std::uint32_t c = 0; c < kMotionColumns; ++c) {
        const CellSpan cols = cell_span(c, kMotionColumns, w);
        // x = from, from + 2, … below to.
        const std::uint32_t count = (cols.to - cols.from + 1) / 2;
        sums[c] += sum_of((cols.from % 2 ? odd : even).data() + cols.from / 2, count);
        counts[c] += count;
      }
    }
    for (std::uint32_t c = 0; c < kMotionColumns; ++c)
      grid[r * kMotionColumns + c] = static_cast<float>(sums[c]) / static_cast<float>(std::max(counts[c], 1u));
  }
  return grid;
}

}  // namespace

namespace portable {

LumaGrid luma_grid(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
  LumaGrid grid{};
  for (std::uint32_t r = 0; r < kMotionRows; ++r) {
    const CellSpan rows = cell_span(r, kMotionRows, h);
    for (std::uint32_t c = 0; c < kMotionColumns; ++c) {
      const CellSpan cols = cell_span(c, kMotionColumns, w);
      std::uint32_t sum = 0, count = 0;
      for (std::uint32_t y = rows.from; y < rows.to; y += 2) {
        const std::uint8_t* row = rgb.data() + static_cast<std::size_t>(y) * w * 3;
        for (std::uint32_t x = cols.from; x < cols.to; x += 2) {
          sum += pixel_luma(row + static_cast<std::size_t>(x) * 3);
          ++count;
        }
      }
      grid[r * kMotionColumns + c] = static_cast<float>(sum) / static_cast<float>(std::max(count, 1u));
    }
  }
  return grid;
}

}  // namespace portable

LumaGridRows::LumaGridRows(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), even_(width / 2 + 8), odd_(width / 2 + 8) {}

void LumaGridRows::add(std::span<const std::uint8_t> rgb, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t w = width_;
  std::uint32_t r = 0;
  for (std::uint32_t y = from; y < std::min(to, height_); ++y) {
    // The band of grid rows holding y (the bands follow each other without
    // gaps or overlaps from a height of 9 on); every second row from its top.
    while (cell_span(r, kMotionRows, height_).to <= y) ++r;
    if ((y - cell_span(r, kMotionRows, height_).from) % 2 != 0) continue;
    row_luma(rgb.data() + static_cast<std::size_t>(y) * w * 3, w, even_.data(), odd_.data());
    for (std::uint32_t c = 0; c < kMotionColumns; ++c) {
      const CellSpan cols = cell_span(c, kMotionColumns, w);
      const std::uint32_t count = (cols.to - cols.from + 1) / 2;
      sums_[r * kMotionColumns + c] += sum_of((cols.from % 2 ? odd_ : even_).data() + cols.from / 2, count);
      counts_[r * kMotionColumns + c] += count;
    }
  }
}

LumaGrid LumaGridRows::grid() const {
  LumaGrid grid{};
  for (std::size_t i = 0; i < grid.size(); ++i)
    grid[i] = static_cast<float>(sums_[i]) / static_cast<float>(std::max(counts_[i], 1u));
  return grid;
}

LumaGrid luma_grid(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
  if (cpu_has_avx2() && w >= kMotionColumns && h >= kMotionRows) return luma_grid_by_rows(rgb, w, h);
  return portable::luma_grid(rgb, w, h);
}

std::optional<MotionSignal> motion_from_grids(const LumaGrid& p, const LumaGrid& cur) {
  const int rows = kMotionRows, cols = kMotionColumns;
  int best_dx = 0, best_dy = 0;
  float best_mean = 0;
  bool have_best = false;
  std::vector<float> diffs;
  diffs.reserve(rows * cols);
  std::vector<std::int32_t> keys;
  keys.reserve(rows * cols);
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      diffs.clear();
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
          int sr = r - dy, sc = c - dx;
          if (sr < 0 || sr >= rows || sc < 0 || sc >= cols) continue;
          diffs.push_back(std::fabs(cur[r * cols + c] - p[sr * cols + sc]));
        }
      sort_total(diffs, keys);
      const std::size_t keep = diffs.size() * 3 / 4;
      float sum = 0;
      for (std::size_t i = 0; i < keep; ++i) sum += diffs[i];
      const float mean = sum / static_cast<float>(keep);
      if (!have_best || mean < best_mean) {
        have_best = true;
        best_mean = mean;
        best_dx = dx;
        best_dy = dy;
      }
    }
  }
  LumaGrid residual{};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int sr = r - best_dy, sc = c - best_dx;
      if (sr < 0 || sr >= rows || sc < 0 || sc >= cols) continue;
      residual[r * cols + c] = std::fabs(cur[r * cols + c] - p[sr * cols + sc]);
    }
  LumaGrid sorted = residual;
  sort_total(sorted, keys);
  const float median = sorted[sorted.size() / 2];
  std::size_t peak_cell = 0;
  for (std::size_t i = 0; i < residual.size(); ++i)
    if (!total_less(residual[i], residual[peak_cell])) peak_cell = i;
  const float peak = residual[peak_cell];
  if (peak < kMinPeak || median > kMaxMedian || median + kMinPeakAboveMedian > peak) return std::nullopt;

  const float threshold = std::fmax(median + 9.0f, 0.52f * peak);
  std::array<bool, kMotionColumns * kMotionRows> seen{};
  std::vector<std::size_t> stack{peak_cell};
  seen[peak_cell] = true;
  int c_min = cols, c_max = -1, r_min = rows, r_max = -1;
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    int r = static_cast<int>(i) / cols, c = static_cast<int>(i) % cols;
    c_min = std::min(c_min, c);
    c_max = std::max(c_max, c);
    r_min = std::min(r_min, r);
    r_max = std::max(r_max, r);
    const int nr[4] = {r, r, r - 1, r + 1}, nc[4] = {c - 1, c + 1, c, c};
    for (int k = 0; k < 4; ++k) {
      if (nr[k] < 0 || nr[k] >= rows || nc[k] < 0 || nc[k] >= cols) continue;
      std::size_t j = static_cast<std::size_t>(nr[k] * cols + nc[k]);
      if (seen[j] || !(residual[j] >= threshold)) continue;
      seen[j] = true;
      stack.push_back(j);
    }
  }
  const float fc = static_cast<float>(cols), fr = static_cast<float>(rows);
  const float x0 = std::max(0.0f, static_cast<float>(c_min) / fc - 1.0f / fc);
  const float y0 = std::max(0.0f, static_cast<float>(r_min) / fr - 1.0f / fr);
  const float x1 = std::min(1.0f, static_cast<float>(c_max + 1) / fc + 1.0f / fc);
  const float y1 = std::min(1.0f, static_cast<float>(r_max + 1) / fr + 1.0f / fr);
  MotionSignal s;
  s.box = {x0, y0, x1 - x0, y1 - y0};
  s.strength = std::clamp((peak - median) * 0.015625f, 0.0f, 1.0f);
  return s;
}

std::optional<MotionSignal> compute_motion_signal(std::span<const std::uint8_t> previous,
                                                  std::span<const std::uint8_t> current, std::uint32_t width,
                                                  std::uint32_t height) {
  return motion_from_grids(luma_grid(previous, width, height), luma_grid(current, width, height));
}

}  // namespace hx::vision
