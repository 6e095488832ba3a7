#pragma once
// MoveNet multipose: the letterboxed square RGB input (512 × 512 for the
// model we ship) and the decoding of its six person rows into pose subjects
// with head and torso boxes.

#include <cstdint>
#include <span>
#include <vector>

#include "vision/types.h"

namespace hx::vision {

inline constexpr std::uint32_t kMoveNetSize = 512;
inline constexpr std::size_t kMoveNetInputValues = 512 * 512 * 3;
inline constexpr std::size_t kMoveNetOutputValues = 6 * 56;

// How an image of W × H sits in a `side` × `side` input: scaled by `scale`
// to width × height and centred at (pad_x, pad_y).
struct MoveNetLetterbox {
  float scale = 1;
  std::uint32_t width = 1, height = 1;
  std::uint32_t pad_x = 0, pad_y = 0;
  std::uint32_t side = kMoveNetSize;
};

MoveNetLetterbox movenet_letterbox(std::uint32_t image_width, std::uint32_t image_height,
                                   std::uint32_t side = kMoveNetSize);

// Clears `input` (side × side × 3 floats, channels last) to black and copies
// `resized` (packed RGB24 of exactly the letterbox's width × height) into
// its place as byte values.
void fill_movenet_input(std::span<const std::uint8_t> resized, const MoveNetLetterbox& lb, std::span<float> input);

// Writes only the image's values of fill_movenet_input, for an input whose
// padding holds zeros already: one that was last filled for a letterbox of
// the same place and size.
void fill_movenet_image(std::span<const std::uint8_t> resized, const MoveNetLetterbox& lb, std::span<float> input);

// Whether two letterboxes put the image in the same place at the same size.
bool same_letterbox(const MoveNetLetterbox& a, const MoveNetLetterbox& b);

// The pose subjects of the model's output, in row order. Errors
// (tensor_contract_mismatch): "MoveNet output count changed" unless there is
// exactly one output, "tensor_contract_mismatch: invalid MoveNet output
// length" unless it holds 336 values. A keypoint whose score or position is
// not a finite number counts as absent; a row whose score is not a number is
// skipped.
VisionResult<std::vector<PoseSubject>> decode_movenet_output(std::span<const std::vector<float>> outputs,
                                                             const MoveNetLetterbox& lb, std::uint32_t image_width,
                                                             std::uint32_t image_height);

}  // namespace hx::vision
