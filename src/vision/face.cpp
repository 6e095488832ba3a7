/*
 * Turns raw SCRFD tensors into faces in source fractions, merges overlapping ones and can shift
 * the result from a tile to its frame. decode_scrfd checks the tensor lengths of each stride
 * before indexing into them, collects candidates from all three strides and passes them together
 * to blaze_weighted_nms, so a face found at two strides can still become one. map_faces_to_frame
 * is a separate step for the caller, to be applied once per tile, since it rewrites the
 * coordinates in place.
 */
#include "vision/face.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "vision/geometry.h"

namespace hx::vision {
namespace {

constexpr float kOverlap = 0.4f;
constexpr float kWeightFloor = std::numeric_limits<float>::epsilon();

VisionError contract_error(std::string message) {
  return vision_error(std::move(message), codes::kTensorContractMismatch);
}

}  // namespace

VisionResult<std::vector<FaceDetection>> decode_scrfd(std::span<const std::vector<float>> outputs, std::uint32_t batch,
                                                      std::uint32_t b, const InputTransform& t,
                                                      std::uint32_t input_size) {
  if (outputs.size() != 9) return std::unexpected(contract_error("SCRFD output count changed"));
  if (b >= batch)
    return std::unexpected(contract_error("tensor_contract_mismatch: invalid SCRFD output or batch index"));
  std::vector<FaceDetection> candidates;
  const std::uint32_t strides[3] = {8, 16, 32};
  for (int si = 0; si < 3; ++si) {
    const std::uint32_t s = strides[si];
    const std::size_t w = input_size / s;
    const auto& scores = outputs[si];
    // The nine outputs come in threes: scores at 0 to 2, boxes at 3 to 5, keypoints at 6 to 8,
    // each group ordered by stride 8, 16, 32.
    const auto& boxes = outputs[3 + si];
    const auto& kps = outputs[6 + si];
    // Two anchors per grid cell and image. With a 640 input, stride 8 and a batch of 1, w is 80,
    // giving 12800 scores, 51200 box values and 128000 keypoint values.
    const std::size_t anchors = 2 * batch * w * w;
    if (scores.size() != anchors || boxes.size() != 4 * anchors || kps.size() != 10 * anchors)
      return std::unexpected(
          contract_error(fmt::format("tensor_contract_mismatch: invalid SCRFD stride-{} output length", s)));
    const float fs = static_cast<float>(s);
    // Undoes the padding, then the scaling, then divides by the source size. With pad 0, scale 0.5
    // and a source 1280 wide, pixel 320 becomes 640 and then 0.5.
    auto to_x = [&](float px) { return clamp01((px - t.pad_x) / t.scale / static_cast<float>(t.source_width)); };
    auto to_y = [&](float py) { return clamp01((py - t.pad_y) / t.scale / static_cast<float>(t.source_height)); };
    for (std::size_t r = 0; r < w; ++r) {
      for (std::size_t c = 0; c < w; ++c) {
        for (std::size_t a = 0; a < 2; ++a) {
          // The batch slot sits inside the grid cell, not outside it. For batch 2, b 1, row 0,
          // column 3, anchor 1 the index is ((0 + 3) * 2 + 1) * 2 + 1 = 15.
          const std::size_t i = ((r * w + c) * batch + b) * 2 + a;
          const float score = scores[i];
          // NaN counts as below the threshold.
          if (!(score >= kFaceScoreThreshold) || !std::isfinite(score)) continue;
          // Edge distances are in units of the stride; a negative or NaN one counts as 0.
          auto dist = [&](std::size_t k) {
            float d = boxes[4 * i + k];
            return d > 0 ? d : 0.0f;
          };
          const float cx = static_cast<float>(c) * fs, cy = static_cast<float>(r) * fs;
          const float x1 = to_x(cx - dist(0) * fs), y1 = to_y(cy - dist(1) * fs);
          const float x2 = to_x(cx + dist(2) * fs), y2 = to_y(cy + dist(3) * fs);
          // Corners are already clamped, so a box lying wholly in the padding has collapsed to no
          // width or height and is dropped here, as is one with a NaN corner.
          if (!(x2 > x1) || !(y2 > y1)) continue;
          FaceDetection f;
          f.box = {x1, y1, x2 - x1, y2 - y1};
          f.score = score;
          f.keypoints.reserve(5);
          // clamp01 lets NaN through because both its comparisons fail, so the finite check is
          // still needed after clamping.
          bool finite = finite_box(f.box);
          for (std::size_t k = 0; k < 5; ++k) {
            Keypoint p{to_x(cx + kps[10 * i + 2 * k] * fs), to_y(cy + kps[10 * i + 2 * k + 1] * fs)};
            finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
            f.keypoints.push_back(p);
          }
          if (finite) candidates.push_back(std::move(f));
        }
      }
    }
  }
  return blaze_weighted_nms(std::move(candidates));
}

std::vector<FaceDetection> blaze_weighted_nms(std::vector<FaceDetection> list) {
  if (list.size() >= 2)
    std::stable_sort(list.begin(), list.end(), [](const FaceDetection& a, const FaceDetection& b) {
      // Comparing integer keys keeps the ordering consistent even if a score is NaN, which a plain
      // float comparison would not. Equal scores keep their incoming order.
      return total_order_key(a.score) > total_order_key(b.score);
    });
  std::vector<FaceDetection> out;
  std::vector<bool> taken(list.size(), false);
  std::vector<std::size_t> members;
  for (std::size_t anchor = 0; anchor < list.size(); ++anchor) {
    if (taken[anchor]) continue;
    taken[anchor] = true;
    members.assign(1, anchor);
    for (std::size_t j = anchor + 1; j < list.size(); ++j) {
      if (taken[j]) continue;
      // Overlap is measured against the anchor alone, not against members already taken. A box
      // that overlaps only another member stays free to start its own cluster.
      if (box_iou(list[anchor].box, list[j].box) >= kOverlap) {
        taken[j] = true;
        members.push_back(j);
      }
    }
    if (members.size() == 1) {
      out.push_back(std::move(list[anchor]));
      continue;
    }
    float sum = 0;
    std::size_t k_count = std::numeric_limits<std::size_t>::max();
    for (auto m : members) {
      sum += list[m].score;
      // Only as many keypoints as the shortest member has are merged, which keeps the indexing
      // below in range.
      k_count = std::min(k_count, list[m].keypoints.size());
    }
    const float divisor = std::max(sum, kWeightFloor);
    FaceDetection merged;
    float bx = 0, by = 0, bw = 0, bh = 0;
    for (auto m : members) {
      const auto& d = list[m];
      bx += d.box.x * d.score;
      by += d.box.y * d.score;
      bw += d.box.width * d.score;
      bh += d.box.height * d.score;
    }
    // Scores 0.9 and 0.6 with x at 0.10 and 0.20 give (0.09 + 0.12) / 1.5 = 0.14, closer to the
    // stronger box.
    merged.box = {bx / divisor, by / divisor, bw / divisor, bh / divisor};
    merged.keypoints.resize(k_count);
    for (std::size_t k = 0; k < k_count; ++k) {
      float x = 0, y = 0;
      for (auto m : members) {
        x += list[m].keypoints[k].x * list[m].score;
        y += list[m].keypoints[k].y * list[m].score;
      }
      merged.keypoints[k] = {x / sum, y / sum};
    }
    // The mean can fall below a later entry's score: 0.9 and 0.6 merge to 0.75 yet stay ahead of a
    // lone 0.8.
    merged.score = sum / static_cast<float>(members.size());
    out.push_back(std::move(merged));
  }
  return out;
}

void map_faces_to_frame(std::vector<FaceDetection>& faces, const NormalizedBox& region) {
  for (auto& f : faces) {
    // Positions are scaled and shifted, sizes only scaled. In a region with x 0.5 and width 0.5, a
    // box at x 0.2 with width 0.1 lands at 0.6 with width 0.05.
    f.box = {f.box.x * region.width + region.x, f.box.y * region.height + region.y, f.box.width * region.width,
             f.box.height * region.height};
    for (auto& k : f.keypoints) k = {k.x * region.width + region.x, k.y * region.height + region.y};
  }
}

}  // namespace hx::vision
