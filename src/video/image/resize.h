#pragma once
// Scaling of packed 8-bit RGB images (3 bytes a pixel, rows without padding)
// for the vision models: a separable convolution with the triangle kernel of
// radius 1, widened by the scale factor when shrinking so that every source
// pixel under a destination pixel's footprint contributes, and the whole
// source mapped onto the whole destination.
//
// Each calling thread keeps one resizer (its filter weights and scratch rows)
// from call to call, so repeated calls of the same sizes allocate nothing.
// On processors with AVX2 both passes run vectorised, with the same integer
// sums and so the same bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace hx::video {

// Scales `src` (at least src_width × src_height × 3 bytes; only those are
// read) into `dst`, which must be exactly dst_width × dst_height × 3 bytes.
// Equal sizes copy the bytes unchanged, and then `src` must be exactly as long
// as `dst`. A destination or source of zero width or height leaves `dst`
// untouched. The buffer sizes are the caller's obligation; a call that breaks
// them fails with "validated RGB destination buffer", "validated RGB buffer"
// or "RGB source and destination lengths differ" and writes nothing.
Status resize_rgb(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                  std::uint32_t dst_width, std::uint32_t dst_height, std::span<std::uint8_t> dst);

// The same scaling in plain C++, which resize_rgb uses where the processor
// has no AVX2; both give the same bytes.
Status resize_rgb_portable(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                           std::uint32_t dst_width, std::uint32_t dst_height, std::span<std::uint8_t> dst);

// resize_rgb's filter of one axis in fixed point: for every output position
// the first input index, the number of taps and the taps' weights (stride
// `taps_max`), of kResizePrecisionBits bits and summing to exactly one, so a
// flat colour stays flat. Faster kernels of the same scaling start from it.
inline constexpr int kResizePrecisionBits = 14;
struct AxisWeights {
  std::uint32_t in_size = 0;
  std::uint32_t out_size = 0;
  std::uint32_t taps_max = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;
};

// Fills `axis` for scaling `in_size` samples to `out_size`; an axis already
// built for those sizes is kept.
void build_axis_weights(AxisWeights& axis, std::uint32_t in_size, std::uint32_t out_size);

}  // namespace hx::video
