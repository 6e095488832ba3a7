#pragma once
// YOLOX object decoding: the anchor-free grid of strides 8, 16 and 32, the
// objectness gate, the best class, per-class suppression and the cap of 100
// detections per image.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vision/types.h"

namespace hx::vision {

inline constexpr std::size_t kYoloxValuesPerRow = 85;
inline constexpr std::size_t kYoloxFloatsPerImage = 8400 * kYoloxValuesPerRow;  // 714,000 at 640 px
inline constexpr float kYoloxObjectnessThreshold = 0.1f;
inline constexpr float kYoloxScoreThreshold = 0.1f;
inline constexpr float kYoloxSuppression = 0.45f;
inline constexpr std::size_t kYoloxMaxDetections = 100;

// The detections of image `b` of the batch in the first output (`per_image`
// floats each) of an `input_size` square input, highest score first. Rows
// whose objectness is below 0.1 (or not a number) are skipped unread and
// added to `skipped_rows`. Fails with "tensor_contract_mismatch: invalid
// YOLOX output or label count" unless `per_image` holds the grid's rows
// (714,000 floats at 640 px) and there are at least 80 labels.
VisionResult<std::vector<ObjectDetection>> decode_yolox_output(std::span<const std::vector<float>> outputs,
                                                               std::size_t b, std::size_t per_image,
                                                               std::span<const std::string> labels,
                                                               const InputTransform& letterbox,
                                                               std::uint64_t& skipped_rows,
                                                               std::uint32_t input_size = 640);

// The same decoding over the rows of one image of an `input_size` square
// input (8400 rows at 640 px, 3549 at 416 px); `rows` must hold exactly the
// grid's rows of 85 values and `labels` at least 80 entries.
std::vector<ObjectDetection> decode_yolox_rows(std::span<const float> rows, std::uint32_t input_size,
                                               std::span<const std::string> labels, const InputTransform& letterbox,
                                               std::uint64_t& skipped_rows);

// Rows of the grid of an `input_size` square input.
std::size_t yolox_row_count(std::uint32_t input_size);

}  // namespace hx::vision
