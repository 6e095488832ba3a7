/*
 * Turns raw detector rows into labelled boxes in fractions of the source image.
 * decode_yolox_output checks the sizes and cuts out one image's rows, and decode_yolox_rows relies
 * on those checks. There a cheap objectness gate decides which rows GridDecoder decodes into a
 * shared candidate list, which is then sorted by score and thinned by overlap within each class.
 */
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
  // One row per grid cell: an input of 640 has 80² + 40² + 20² = 8400 rows.
  for (auto s : kStrides) n += static_cast<std::size_t>(input_size / s) * (input_size / s);
  return n;
}

namespace {

// Holds references to the caller's transform and candidate list, so it must not outlive them.
struct GridDecoder {
  std::uint32_t input_size;
  const InputTransform& lb;
  std::vector<Candidate>& candidates;

  // Decodes row r of the grid (strides 8, 16, 32 one after another), whose
  // objectness has passed the gate.
  [[gnu::noinline]] void row(const float* p, std::size_t r) const {
    std::uint32_t s = 8;
    std::size_t i = r;
    // Finds the row's stride by taking off whole grids: with input 640, row 6500 leaves 100 after
    // the 6400 cells of stride 8, so it lies in the stride 16 grid at gy 2, gx 20.
    for (std::uint32_t stride : kStrides) {
      const std::size_t cells = static_cast<std::size_t>(input_size / stride) * (input_size / stride);
      s = stride;
      if (i < cells) break;
      i -= cells;
    }
    const std::uint32_t grid = input_size / s;
    const auto gy = static_cast<std::uint32_t>(i / grid), gx = static_cast<std::uint32_t>(i % grid);
    const float fs = static_cast<float>(s);
    const float objectness = p[4];
    std::uint32_t best = 0;
    std::int32_t best_key = total_order_key(p[5]);
    for (std::uint32_t c = 1; c < 80; ++c) {
      std::int32_t k = total_order_key(p[5 + c]);
      // With >= the later class wins a tie.
      if (k >= best_key) {
        best_key = k;
        best = c;
      }
    }
    const float score = objectness * p[5 + best];
    if (!(score >= kYoloxScoreThreshold) || !std::isfinite(score)) return;
    constexpr float max_exp = 20.0f;
    const float cx = (p[0] + static_cast<float>(gx)) * fs;
    const float cy = (p[1] + static_cast<float>(gy)) * fs;
    // Sizes are logarithms in stride units: 0 at stride 16 gives a half width of 8 pixels. The
    // clamp keeps exp from overflowing to infinity.
    const float hw = std::exp(std::clamp(p[2], -max_exp, max_exp)) * fs * 0.5f;
    const float hh = std::exp(std::clamp(p[3], -max_exp, max_exp)) * fs * 0.5f;
    const float sw = static_cast<float>(lb.source_width), sh = static_cast<float>(lb.source_height);
    // Takes off the slot's padding, then the scale, then the source size; width and height come
    // from the clipped corners, so a box stays within the image.
    const float x1 = clamp01((cx - hw - lb.pad_x) / lb.scale / sw);
    const float y1 = clamp01((cy - hh - lb.pad_y) / lb.scale / sh);
    const float x2 = clamp01((cx + hw - lb.pad_x) / lb.scale / sw);
    const float y2 = clamp01((cy + hh - lb.pad_y) / lb.scale / sh);
    NormalizedBox box{x1, y1, x2 - x1, y2 - y1};
    // A NaN coordinate never makes a box.
    if (!(x2 > x1) || !(y2 > y1) || !finite_box(box)) return;
    candidates.push_back({box, best, score});
  }
};

}  // namespace

std::vector<ObjectDetection> decode_yolox_rows(std::span<const float> rows, std::uint32_t input_size,
                                               std::span<const std::string> labels, const InputTransform& lb,
                                               std::uint64_t& skipped_rows) {
  std::vector<Candidate> candidates;
  const GridDecoder decoder{input_size, lb, candidates};
  const std::size_t total = yolox_row_count(input_size);
  // Points at value 4 of the first row, so stepping by v visits each row's objectness, and
  // subtracting 4 returns to the row's start.
  const float* objectness = rows.data() + 4;
  constexpr std::size_t v = kYoloxValuesPerRow;
  constexpr float t = kYoloxObjectnessThreshold;
  std::uint64_t passed = 0;
  // The gate is one comparison a row, four rows at a time; NaN counts as
  // below it. Only rows that pass are decoded.
  std::size_t r = 0;
  for (; r + 4 <= total; r += 4) {
    const float* p = objectness + r * v;
    // The bitwise | compares all four rows without a branch between them.
    if (!((p[0] >= t) | (p[v] >= t) | (p[2 * v] >= t) | (p[3 * v] >= t))) continue;
    for (std::size_t k = 0; k < 4; ++k)
      if (p[k * v] >= t) {
        ++passed;
        decoder.row(p + k * v - 4, r + k);
      }
  }
  for (; r < total; ++r)
    if (objectness[r * v] >= t) {
      ++passed;
      decoder.row(objectness + r * v - 4, r);
    }
  // Counts only rows stopped by the gate, not those GridDecoder::row drops later.
  const std::uint64_t skipped = total - passed;
  // A stable sort keeps grid order among equal scores, so the result is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  // These pointers refer into candidates, which must not grow or be reordered from here on.
  std::vector<const Candidate*> kept;
  for (const auto& c : candidates) {
    if (kept.size() >= kYoloxMaxDetections) break;
    bool suppressed = false;
    // Candidates come best first, so a box can only be suppressed by one kept before it; boxes of
    // different classes never suppress each other.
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
  // Adds to the caller's counter, so it can total several images.
  skipped_rows += skipped;
  return out;
}

VisionResult<std::vector<ObjectDetection>> decode_yolox_output(std::span<const std::vector<float>> outputs,
                                                               std::size_t b, std::size_t per_image,
                                                               std::span<const std::string> labels,
                                                               const InputTransform& letterbox,
                                                               std::uint64_t& skipped_rows, std::uint32_t input_size) {
  // The label check covers class indices up to 79, which are used unchecked later; the size check
  // needs b + 1 whole images, so b = 2 requires three.
  if (per_image != yolox_row_count(input_size) * kYoloxValuesPerRow || labels.size() < 80 || outputs.empty() ||
      outputs[0].size() < (b + 1) * per_image)
    return std::unexpected(
        vision_error("tensor_contract_mismatch: invalid YOLOX output or label count", codes::kTensorContractMismatch));
  std::span<const float> rows(outputs[0].data() + b * per_image, per_image);
  return decode_yolox_rows(rows, input_size, labels, letterbox, skipped_rows);
}

}  // namespace hx::vision
