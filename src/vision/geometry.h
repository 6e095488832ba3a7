#pragma once
// Box arithmetic shared by the decoders, all in 32-bit floats.

#include <bit>
#include <cmath>
#include <cstdint>

#include "vision/types.h"

namespace hx::vision {

// Intersection over union of two boxes, for the decoders' suppression and
// the analysis' box matching alike. min and max ignore a NaN operand,
// a negative or NaN overlap side counts as 0, and a union of 0 or less
// gives 0 (no overlap).
inline float box_iou(const NormalizedBox& a, const NormalizedBox& b) {
  float left = std::fmax(a.x, b.x), top = std::fmax(a.y, b.y);
  float right = std::fmin(a.x + a.width, b.x + b.width), bottom = std::fmin(a.y + a.height, b.y + b.height);
  float w = right - left, h = bottom - top;
  if (!(w > 0)) w = 0;
  if (!(h > 0)) h = 0;
  float inter = w * h;
  float uni = b.width * b.height + a.width * a.height - inter;
  if (!(uni > 0)) return 0;
  return inter / uni;
}

// A key that orders floats by the IEEE 754 total order (a positive NaN
// above every number).
inline std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

inline float clamp01(float v) { return v < 0 ? 0.0f : (v > 1 ? 1.0f : v); }

// A scaled side in whole pixels: rounded half away from zero, held
// between 1 and `max`.
inline std::uint32_t scaled_side(float v, std::uint32_t max) {
  float r = std::round(v);
  if (!(r >= 1)) return 1;
  if (r > static_cast<float>(max)) return max;
  return static_cast<std::uint32_t>(r);
}

inline bool finite_box(const NormalizedBox& b) {
  return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height);
}

}  // namespace hx::vision
