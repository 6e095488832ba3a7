/*
 * Maps an image into the pose model's square input and maps the model's rows back to fractions of
 * the image. movenet_letterbox fixes scale, size and padding, a fill function writes the resized
 * bytes at that place, and decode_movenet_output undoes the same padding and scale, so one image
 * must keep one letterbox from fill to decode. fill_movenet_image relies on padding zeroed by an
 * earlier fill_movenet_input, and same_letterbox tells whether that earlier place still applies.
 */
#include "vision/movenet.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu_features.h"

#include "vision/geometry.h"

namespace hx::vision {
namespace {

constexpr float kPersonScore = 0.15f;
constexpr float kStrongKeypoint = 0.3f;
constexpr float kTrackableScore = 0.25f;
constexpr int kTrackableKeypoints = 4;
constexpr float kTrackableThreshold = 0.3f;
constexpr float kOtherThreshold = 0.2f;
constexpr int kMinPresent = 4;

// The box around the given points, grown by the margins and clipped to the
// image; none when it comes out empty.
std::optional<NormalizedBox> box_around(std::span<const Keypoint> points, float mx, float my) {
  if (points.empty()) return std::nullopt;
  float min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const auto& p : points) {
    min_x = std::fmin(min_x, p.x);
    max_x = std::fmax(max_x, p.x);
    min_y = std::fmin(min_y, p.y);
    max_y = std::fmax(max_y, p.y);
  }
  float left = clamp01(min_x - mx), top = clamp01(min_y - my);
  float right = clamp01(max_x + mx), bottom = clamp01(max_y + my);
  // The negated comparisons also reject NaN, and a box that clipping has squeezed flat against an
  // edge.
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return NormalizedBox{left, top, right - left, bottom - top};
}

}  // namespace

MoveNetLetterbox movenet_letterbox(std::uint32_t w, std::uint32_t h, std::uint32_t side) {
  MoveNetLetterbox lb;
  lb.side = side;
  const float size = static_cast<float>(side);
  // The smaller ratio makes both sides fit: 1920 × 1080 into 512 takes 512 / 1920, about 0.267,
  // not 512 / 1080.
  lb.scale = std::fmin(size / static_cast<float>(w), size / static_cast<float>(h));
  lb.width = scaled_side(static_cast<float>(w) * lb.scale, side);
  lb.height = scaled_side(static_cast<float>(h) * lb.scale, side);
  // Integer halving puts an odd spare pixel on the right or bottom: a spare of 5 gives 2 before
  // the image and 3 after.
  lb.pad_x = (side - lb.width) / 2;
  lb.pad_y = (side - lb.height) / 2;
  return lb;
}

namespace {

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t bytes_to_floats_avx2(const std::uint8_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  // Each step loads exactly eight bytes, so the loop never reads past n; the returned count tells
  // the caller where its scalar tail starts.
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
  }
  return i;
}
#endif

// dst[i] = src[i] as a float, for i below n.
void bytes_to_floats(const std::uint8_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__x86_64__)
  // The AVX2 function is compiled for that instruction set whatever the build targets, so it may
  // run only after this check.
  if (cpu_has_avx2()) i = bytes_to_floats_avx2(src, dst, n);
#endif
  for (; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

}  // namespace

void fill_movenet_input(std::span<const std::uint8_t> resized, const MoveNetLetterbox& lb, std::span<float> input) {
  // Only the padding is cleared: the image's own values are written once.
  const std::size_t row_values = static_cast<std::size_t>(lb.width) * 3;
  // Marks the end of what has been written so far; everything before it is final.
  float* at = input.data();
  for (std::uint32_t y = 0; y < lb.height; ++y) {
    const std::uint8_t* src = resized.data() + y * row_values;
    float* dst = input.data() + ((static_cast<std::size_t>(lb.pad_y) + y) * lb.side + lb.pad_x) * 3;
    // Clears the gap up to this row's first pixel: the right padding of the row above plus this
    // row's left padding, and for the first row the whole top padding too.
    std::fill(at, dst, 0.0f);
    bytes_to_floats(src, dst, row_values);
    at = dst + row_values;
  }
  std::fill(at, input.data() + input.size(), 0.0f);
}

void fill_movenet_image(std::span<const std::uint8_t> resized, const MoveNetLetterbox& lb, std::span<float> input) {
  const std::size_t row_values = static_cast<std::size_t>(lb.width) * 3;
  for (std::uint32_t y = 0; y < lb.height; ++y)
    bytes_to_floats(resized.data() + y * row_values,
                    input.data() + ((static_cast<std::size_t>(lb.pad_y) + y) * lb.side + lb.pad_x) * 3, row_values);
}

bool same_letterbox(const MoveNetLetterbox& a, const MoveNetLetterbox& b) {
  // The scale is left out because the fill functions place values by these five integers alone.
  return a.width == b.width && a.height == b.height && a.pad_x == b.pad_x && a.pad_y == b.pad_y && a.side == b.side;
}

VisionResult<std::vector<PoseSubject>> decode_movenet_output(std::span<const std::vector<float>> outputs,
                                                             const MoveNetLetterbox& lb, std::uint32_t image_width,
                                                             std::uint32_t image_height) {
  if (outputs.size() != 1)
    return std::unexpected(vision_error("MoveNet output count changed", codes::kTensorContractMismatch));
  const auto& out = outputs[0];
  if (out.size() != kMoveNetOutputValues)
    return std::unexpected(
        vision_error("tensor_contract_mismatch: invalid MoveNet output length", codes::kTensorContractMismatch));
  const float size = static_cast<float>(lb.side);
  const float px = static_cast<float>(lb.pad_x), py = static_cast<float>(lb.pad_y);
  const float fw = static_cast<float>(image_width), fh = static_cast<float>(image_height);
  // Goes from a fraction of the square input to a fraction of the image: with side 512, pad_y 112,
  // scale 0.2667 and height 1080, v = 0.5 gives 256 - 112 = 144, then 540, then 0.5.
  auto map = [&](float u, float v) {
    return Keypoint{clamp01((u * size - px) / lb.scale / fw), clamp01((v * size - py) / lb.scale / fh)};
  };
  std::vector<PoseSubject> subjects;
  for (int r = 0; r < 6; ++r) {
    // A row holds 17 keypoints as y, x, score, then the box as top, left, bottom, right in 51 to
    // 54, and the row's score in 55.
    const float* row = out.data() + r * 56;
    const float score = row[55];
    if (!(score >= kPersonScore) || !std::isfinite(score)) continue;
    int strong = 0;
    for (int k = 0; k < 17; ++k)
      if (row[3 * k + 2] >= kStrongKeypoint) ++strong;
    const bool trackable = score >= kTrackableScore && strong >= kTrackableKeypoints;
    // Trackable rows must meet the stricter keypoint threshold: a score of 0.3 with three strong
    // keypoints is not trackable, so its keypoints count from 0.2 instead of 0.3.
    const float threshold = trackable ? kTrackableThreshold : kOtherThreshold;
    std::optional<Keypoint> points[17];
    int present = 0;
    for (int k = 0; k < 17; ++k) {
      if (!(row[3 * k + 2] >= threshold)) continue;
      Keypoint p = map(row[3 * k + 1], row[3 * k]);
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      points[k] = p;
      ++present;
    }
    if (present < kMinPresent) continue;
    const Keypoint a = map(row[52], row[51]), b = map(row[54], row[53]);
    float w = b.x - a.x, h = b.y - a.y;
    // NaN fails the comparison as well and becomes 0, which the check below drops together with
    // inverted boxes.
    if (!(w > 0)) w = 0;
    if (!(h > 0)) h = 0;
    if (w == 0 || h == 0 || !std::isfinite(a.x) || !std::isfinite(a.y)) continue;
    // Margins follow the person's size with a floor of 0.008: a width of 0.5 gives 0.04, while
    // 0.05 would give 0.004 and is raised.
    float mx = 0.08f * w, my = 0.04f * h;
    mx = std::isnan(mx) ? 0.008f : std::max(mx, 0.008f);
    my = std::isnan(my) ? 0.008f : std::max(my, 0.008f);
    auto gather = [&](std::initializer_list<int> ids) {
      std::vector<Keypoint> v;
      for (int k : ids)
        if (points[k]) v.push_back(*points[k]);
      return v;
    };
    PoseSubject s;
    s.box = {a.x, a.y, w, h};
    // Keypoints 0 to 4 are nose, eyes and ears; when none is present the head box stays empty,
    // with no fallback.
    s.head_box = box_around(gather({0, 1, 2, 3, 4}), mx, my);
    s.torso_box = box_around(gather({5, 6, 11, 12}), mx, my);
    // Without shoulders or hips the torso is estimated from the person box: x 0.2 and width 0.5
    // give a torso from 0.3 with width 0.3.
    if (!s.torso_box) s.torso_box = NormalizedBox{a.x + 0.2f * w, a.y + 0.2f * h, 0.6f * w, 0.45f * h};
    s.score = score;
    s.trackable = trackable;
    subjects.push_back(s);
  }
  return subjects;
}

}  // namespace hx::vision
