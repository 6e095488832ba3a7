#pragma once
// The motion signal of two consecutive samples: both frames reduced to a
// 16 × 9 grid of mean luma, the camera's own movement estimated as the
// whole-cell shift that explains most of the change, and the strongest
// connected region of what is left.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vision/types.h"

namespace hx::vision {

inline constexpr std::uint32_t kMotionColumns = 16;
inline constexpr std::uint32_t kMotionRows = 9;

using LumaGrid = std::array<float, kMotionColumns * kMotionRows>;

struct MotionSignal {
  NormalizedBox box;
  float strength = 0;  // 0 … 1
};

// The mean luma of every cell, read from every second pixel of every second
// row. `rgb` is packed RGB24 of width × height (at least 16 × 9).
LumaGrid luma_grid(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);

// The same grid in plain C++, which luma_grid uses where the processor has
// no AVX2 (it runs vectorised otherwise); both give the same values.
namespace portable {
LumaGrid luma_grid(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);
}  // namespace portable

// The same grid built a band of rows at a time, for a caller that passes
// over the picture anyway and hands each band over while it is in the
// cache: once every row went by, grid() holds luma_grid's values (the cells
// sum whole numbers, so the order of the rows does not matter). For
// pictures of at least 16 × 9.
class LumaGridRows {
 public:
  LumaGridRows(std::uint32_t width, std::uint32_t height);
  // Rows [from, to) of `rgb`, the whole packed picture.
  void add(std::span<const std::uint8_t> rgb, std::uint32_t from, std::uint32_t to);
  LumaGrid grid() const;

 private:
  std::uint32_t width_, height_;
  std::array<std::uint32_t, kMotionColumns * kMotionRows> sums_{}, counts_{};
  std::vector<std::uint32_t> even_, odd_;
};

// The signal of two grids, or none when nothing moved beyond the camera.
std::optional<MotionSignal> motion_from_grids(const LumaGrid& previous, const LumaGrid& current);

// The signal of two frames of the same size (the caller checks the sizes:
// equal, at least 16 × 9, buffers of width × height × 3 bytes).
std::optional<MotionSignal> compute_motion_signal(std::span<const std::uint8_t> previous,
                                                  std::span<const std::uint8_t> current, std::uint32_t width,
                                                  std::uint32_t height);

}  // namespace hx::vision
