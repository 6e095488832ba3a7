#pragma once
// Downscaling of whole samples to the detector and pose input sizes: the
// same bytes as resize_rgb (video/image/resize.h), faster on processors
// with the AVX-512 byte permutes.
//
// resize_rgb scales rows first and columns second, through a frame of
// 8-bit rows in between. Here the row pass runs on its own: each group of
// 16 output bytes (any mix of channels) reads one 128-byte window of the
// source row that holds all its taps, picks the two taps of every pair out
// of it with one permute, and one multiply-add weighs both; the window
// offsets, the pick indices and the weights of every group are worked out
// once per size, each pair's indices and weights on cache lines of their
// own. The weights
// are resize_rgb's own (the triangle filter widened by the scale, 14-bit
// fixed point, rounded to sum to one), so every sum is the same integer
// sum. The column pass is resize_rgb's, on the rows this pass made.
//
// Enlargements, shrinks beyond about 4:1 (where the permutes gain nothing
// over resize_rgb), rows under 128 bytes and processors without the
// permutes go to resize_rgb whole.

#include <cstdint>
#include <functional>
#include <span>

#include "core/result.h"

namespace hx::video {

// Told of each band [from, to) of source rows once the scaling has read it,
// while the band is still in the cache: one band of all rows at the end
// where the rows were not read band by band.
using SourceRowsRead = std::function<void(std::uint32_t from, std::uint32_t to)>;

// As resize_rgb(src, src_width, src_height, dst_width, dst_height, dst),
// with the same failures; `rows_read`, when set, sees every source row of
// a scaling that succeeds.
Status shrink_rgb(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                  std::uint32_t dst_width, std::uint32_t dst_height, std::span<std::uint8_t> dst,
                  const SourceRowsRead& rows_read = {});

// Whether the row pass above runs vectorised for this width change on this
// processor (for tests and benches).
bool shrink_rows_vectorised(std::uint32_t src_width, std::uint32_t dst_width);

}  // namespace hx::video
