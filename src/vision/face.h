#pragma once
// Face detection: decoding the nine SCRFD outputs of one image of a batch,
// the score-weighted merging of overlapping faces, and mapping the faces of
// a tile back onto its frame.

#include <cstdint>
#include <span>
#include <vector>

#include "vision/types.h"

namespace hx::vision {

// Anchors below this score are not decoded.
inline constexpr float kFaceScoreThreshold = 0.5f;

// The faces of slot `b` of a batch of `batch` images of an `input_size`
// square input: candidates of strides 8, 16 and 32 (in stride, row, column,
// anchor order) merged by blaze_weighted_nms. Boxes and keypoints are
// fractions of the slot's source. A candidate with a non-finite score, box
// or keypoint is dropped.
// Errors (tensor_contract_mismatch): "SCRFD output count changed",
// "tensor_contract_mismatch: invalid SCRFD stride-{s} output length",
// "tensor_contract_mismatch: invalid SCRFD output or batch index".
VisionResult<std::vector<FaceDetection>> decode_scrfd(std::span<const std::vector<float>> outputs, std::uint32_t batch,
                                                      std::uint32_t b, const InputTransform& transform,
                                                      std::uint32_t input_size = 640);

// Replaces every cluster of detections overlapping its best member by IoU
// 0.4 or more with one detection: score-weighted mean box and keypoints,
// mean score, no track id and no predicted mark. Lone detections stay as
// they are. The result is ordered by descending anchor score.
std::vector<FaceDetection> blaze_weighted_nms(std::vector<FaceDetection> detections);

// Faces found in a tile, moved into the frame's fractions.
void map_faces_to_frame(std::vector<FaceDetection>& faces, const NormalizedBox& tile_region);

}  // namespace hx::vision
