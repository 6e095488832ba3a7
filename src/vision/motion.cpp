#include "vision/motion.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vision/geometry.h"

namespace hx::vision {
namespace {

constexpr float kMinPeak = 16.0f;
constexpr float kMaxMedian = 28.0f;
constexpr float kMinPeakAboveMedian = 12.0f;

bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

}  // namespace

LumaGrid luma_grid(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
  LumaGrid grid{};
  for (std::uint32_t r = 0; r < kMotionRows; ++r) {
    const std::uint32_t y0 = r * h / kMotionRows;
    const std::uint32_t y1 = std::max((r + 1) * h / kMotionRows, y0 + 1);
    for (std::uint32_t c = 0; c < kMotionColumns; ++c) {
      const std::uint32_t x0 = c * w / kMotionColumns;
      const std::uint32_t x1 = std::max((c + 1) * w / kMotionColumns, x0 + 1);
      std::uint32_t sum = 0, count = 0;
      for (std::uint32_t y = y0; y < y1; y += 2) {
        const std::uint8_t* row = rgb.data() + static_cast<std::size_t>(y) * w * 3;
        for (std::uint32_t x = x0; x < x1; x += 2) {
          const std::uint8_t* p = row + static_cast<std::size_t>(x) * 3;
          sum += ((3u * p[0] + 6u * p[1] + p[2]) * 6554u) >> 16;
          ++count;
        }
      }
      grid[r * kMotionColumns + c] = static_cast<float>(sum) / static_cast<float>(std::max(count, 1u));
    }
  }
  return grid;
}

std::optional<MotionSignal> motion_from_grids(const LumaGrid& p, const LumaGrid& cur) {
  const int rows = kMotionRows, cols = kMotionColumns;
  int best_dx = 0, best_dy = 0;
  float best_mean = 0;
  bool have_best = false;
  std::vector<float> diffs;
  diffs.reserve(rows * cols);
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      diffs.clear();
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
          int sr = r - dy, sc = c - dx;
          if (sr < 0 || sr >= rows || sc < 0 || sc >= cols) continue;
          diffs.push_back(std::fabs(cur[r * cols + c] - p[sr * cols + sc]));
        }
      std::sort(diffs.begin(), diffs.end(), total_less);
      const std::size_t keep = diffs.size() * 3 / 4;
      float sum = 0;
      for (std::size_t i = 0; i < keep; ++i) sum += diffs[i];
      const float mean = sum / static_cast<float>(keep);
      if (!have_best || mean < best_mean) {
        have_best = true;
        best_mean = mean;
        best_dx = dx;
        best_dy = dy;
      }
    }
  }
  LumaGrid residual{};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int sr = r - best_dy, sc = c - best_dx;
      if (sr < 0 || sr >= rows || sc < 0 || sc >= cols) continue;
      residual[r * cols + c] = std::fabs(cur[r * cols + c] - p[sr * cols + sc]);
    }
  LumaGrid sorted = residual;
  std::sort(sorted.begin(), sorted.end(), total_less);
  const float median = sorted[sorted.size() / 2];
  std::size_t peak_cell = 0;
  for (std::size_t i = 0; i < residual.size(); ++i)
    if (!total_less(residual[i], residual[peak_cell])) peak_cell = i;
  const float peak = residual[peak_cell];
  if (peak < kMinPeak || median > kMaxMedian || median + kMinPeakAboveMedian > peak) return std::nullopt;

  const float threshold = std::fmax(median + 9.0f, 0.52f * peak);
  std::array<bool, kMotionColumns * kMotionRows> seen{};
  std::vector<std::size_t> stack{peak_cell};
  seen[peak_cell] = true;
  int c_min = cols, c_max = -1, r_min = rows, r_max = -1;
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    int r = static_cast<int>(i) / cols, c = static_cast<int>(i) % cols;
    c_min = std::min(c_min, c);
    c_max = std::max(c_max, c);
    r_min = std::min(r_min, r);
    r_max = std::max(r_max, r);
    const int nr[4] = {r, r, r - 1, r + 1}, nc[4] = {c - 1, c + 1, c, c};
    for (int k = 0; k < 4; ++k) {
      if (nr[k] < 0 || nr[k] >= rows || nc[k] < 0 || nc[k] >= cols) continue;
      std::size_t j = static_cast<std::size_t>(nr[k] * cols + nc[k]);
      if (seen[j] || !(residual[j] >= threshold)) continue;
      seen[j] = true;
      stack.push_back(j);
    }
  }
  const float fc = static_cast<float>(cols), fr = static_cast<float>(rows);
  const float x0 = std::max(0.0f, static_cast<float>(c_min) / fc - 1.0f / fc);
  const float y0 = std::max(0.0f, static_cast<float>(r_min) / fr - 1.0f / fr);
  const float x1 = std::min(1.0f, static_cast<float>(c_max + 1) / fc + 1.0f / fc);
  const float y1 = std::min(1.0f, static_cast<float>(r_max + 1) / fr + 1.0f / fr);
  MotionSignal s;
  s.box = {x0, y0, x1 - x0, y1 - y0};
  s.strength = std::clamp((peak - median) * 0.015625f, 0.0f, 1.0f);
  return s;
}

std::optional<MotionSignal> compute_motion_signal(std::span<const std::uint8_t> previous,
                                                  std::span<const std::uint8_t> current, std::uint32_t width,
                                                  std::uint32_t height) {
  return motion_from_grids(luma_grid(previous, width, height), luma_grid(current, width, height));
}

}  // namespace hx::vision
