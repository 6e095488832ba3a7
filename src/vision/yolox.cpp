#include "vision/yolox.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vision/geometry.h"

namespace hx::vision {
namespace {

struct Candidate {
  NormalizedBox box;
  std::uint32_t cls;
  float score;
};

constexpr std::uint32_t kStrides[3] = {8, 16, 32};

}  // namespace

std::size_t yolox_row_count(std::uint32_t input_size) {
  std::size_t n = 0;
  for (auto s : kStrides) n += static_cast<std::size_t>(input_size / s) * (input_size / s);
  return n;
}

std::vector<ObjectDetection> decode_yolox_rows(std::span<const float> rows, std::uint32_t input_size,
                                               std::span<const std::string> labels, const InputTransform& lb,
                                               std::uint64_t& skipped_rows) {
  std::vector<Candidate> candidates;
  std::uint64_t passed = 0;
  const float* row = rows.data();
  const float max_exp = 20.0f;
  for (auto s : kStrides) {
    const std::uint32_t grid = input_size / s;
    const std::uint32_t cells = grid * grid;
    const float fs = static_cast<float>(s);
    for (std::uint32_t i = 0; i < cells; ++i, row += kYoloxValuesPerRow) {
      const float objectness = row[4];
      // One comparison for the common row; NaN counts as below the gate.
      if (!(objectness >= kYoloxObjectnessThreshold)) continue;
      ++passed;
      const std::uint32_t gy = i / grid, gx = i % grid;
      std::uint32_t best = 0;
      std::int32_t best_key = total_order_key(row[5]);
      for (std::uint32_t c = 1; c < 80; ++c) {
        std::int32_t k = total_order_key(row[5 + c]);
        if (k >= best_key) {
          best_key = k;
          best = c;
        }
      }
      const float score = objectness * row[5 + best];
      if (!(score >= kYoloxScoreThreshold) || !std::isfinite(score)) continue;
      const float cx = (row[0] + static_cast<float>(gx)) * fs;
      const float cy = (row[1] + static_cast<float>(gy)) * fs;
      const float hw = std::exp(std::clamp(row[2], -max_exp, max_exp)) * fs * 0.5f;
      const float hh = std::exp(std::clamp(row[3], -max_exp, max_exp)) * fs * 0.5f;
      const float sw = static_cast<float>(lb.source_width), sh = static_cast<float>(lb.source_height);
      const float x1 = clamp01((cx - hw - lb.pad_x) / lb.scale / sw);
      const float y1 = clamp01((cy - hh - lb.pad_y) / lb.scale / sh);
      const float x2 = clamp01((cx + hw - lb.pad_x) / lb.scale / sw);
      const float y2 = clamp01((cy + hh - lb.pad_y) / lb.scale / sh);
      NormalizedBox box{x1, y1, x2 - x1, y2 - y1};
      // A NaN coordinate never makes a box.
      if (!(x2 > x1) || !(y2 > y1) || !finite_box(box)) continue;
      candidates.push_back({box, best, score});
    }
  }
  const std::uint64_t skipped = yolox_row_count(input_size) - passed;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  std::vector<const Candidate*> kept;
  for (const auto& c : candidates) {
    if (kept.size() >= kYoloxMaxDetections) break;
    bool suppressed = false;
    for (const Candidate* k : kept)
      if (k->cls == c.cls && box_iou(k->box, c.box) >= kYoloxSuppression) {
        suppressed = true;
        break;
      }
    if (!suppressed) kept.push_back(&c);
  }
  std::vector<ObjectDetection> out;
  out.reserve(kept.size());
  for (const Candidate* k : kept) {
    ObjectDetection d;
    d.label = labels[k->cls];
    d.box = k->box;
    d.score = k->score;
    out.push_back(std::move(d));
  }
  skipped_rows += skipped;
  return out;
}

VisionResult<std::vector<ObjectDetection>> decode_yolox_output(std::span<const std::vector<float>> outputs,
                                                               std::size_t b, std::size_t per_image,
                                                               std::span<const std::string> labels,
                                                               const InputTransform& letterbox,
                                                               std::uint64_t& skipped_rows) {
  if (per_image != kYoloxFloatsPerImage || labels.size() < 80 || outputs.empty() ||
      outputs[0].size() < (b + 1) * per_image)
    return std::unexpected(vision_error("tensor_contract_mismatch: invalid YOLOX output or label count",
                                        codes::kTensorContractMismatch));
  std::span<const float> rows(outputs[0].data() + b * per_image, per_image);
  return decode_yolox_rows(rows, 640, labels, letterbox, skipped_rows);
}

}  // namespace hx::vision
