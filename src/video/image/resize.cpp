#include "video/image/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace hx::video {
namespace {

// Fixed-point weights: sums of 8-bit samples times weights stay inside 32 bits.
constexpr int kPrecisionBits = 22;
constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);

// The weights of one axis: for every output position the first input index,
// the number of taps and the taps' weights (stride `taps_max`).
struct AxisWeights {
  std::uint32_t in_size = 0;
  std::uint32_t out_size = 0;
  std::uint32_t taps_max = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;
};

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

void build_weights(AxisWeights& axis, std::uint32_t in_size, std::uint32_t out_size) {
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
    for (std::uint32_t k = 0; k < n; ++k) {
      dst[k] = static_cast<std::int32_t>(std::lround(w[k] / total * (1 << kPrecisionBits)));
    }
  }
}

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

// The calling thread's resizer: weights of the last sizes and scratch space.
struct Resizer {
  AxisWeights horizontal;
  AxisWeights vertical;
  std::vector<std::uint8_t> between;
  std::vector<std::int32_t> acc;
};

Resizer& thread_resizer() {
  thread_local Resizer resizer;
  return resizer;
}

}  // namespace

Status resize_rgb(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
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
    build_weights(rz.vertical, src_height, dst_height);
    vertical_pass(rz.vertical, src.data(), src_row, dst.data(), rz.acc);
    return ok();
  }
  build_weights(rz.horizontal, src_width, dst_width);
  if (src_height == dst_height) {
    horizontal_pass(rz.horizontal, src.data(), src_row, src_height, dst.data(), dst_row);
    return ok();
  }
  build_weights(rz.vertical, src_height, dst_height);
  rz.between.resize(std::size_t{src_height} * dst_row);
  horizontal_pass(rz.horizontal, src.data(), src_row, src_height, rz.between.data(), dst_row);
  vertical_pass(rz.vertical, rz.between.data(), dst_row, dst.data(), rz.acc);
  return ok();
}

}  // namespace hx::video
