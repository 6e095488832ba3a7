/*
 * Turns a stream's rotation hints into clockwise quarter turns. The display matrix is asked first,
 * and the text tag only when the matrix gives no quarter turn. Both paths share one saturating
 * round and one reduction to a single circle.
 */
#include "video/ffmpeg/stream_rotation.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/display.h>
}

namespace hx::video::ffmpeg {
namespace {

// The bounds are tested before the cast because converting an out-of-range double is undefined.
// NaN would pass both tests, so the callers rule it out first.
std::int32_t round_saturated(double value) {
  const double r = std::round(value);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::optional<std::uint8_t> quarter_turn(std::int32_t degrees) {
  // The second modulo lifts negatives into 0 to 359: -90 becomes 270, code 3, and 450 becomes 90,
  // code 1.
  const std::int32_t r = ((degrees % 360) + 360) % 360;
  switch (r) {
    case 0: return 0;
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default: return std::nullopt;
  }
}

// The rotation code of a display-matrix angle (counter-clockwise degrees),
// none for an angle that is not a whole quarter turn or not finite.
std::optional<std::uint8_t> display_matrix_rotation(double angle) {
  if (!std::isfinite(angle)) return std::nullopt;
  return quarter_turn(round_saturated(-angle));
}

// The rotation code of a "rotate" tag (clockwise degrees).
std::uint8_t rotate_tag_rotation(std::string_view tag) {
  const std::string text(tag);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be one finite number: "90" gives 1, while "90deg" or an empty tag gives 0.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) return 0;
  return quarter_turn(round_saturated(value)).value_or(0);
}

}  // namespace

std::uint8_t stream_rotation(const AVStream& stream) {
  std::size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix && size >= 9 * sizeof(std::int32_t)) {
    // A matrix with angle 0 is an answer too and hides the tag; one at 45 degrees falls through to
    // it.
    if (auto code = display_matrix_rotation(av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix)))) {
      return *code;
    }
  }
  if (const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "rotate", nullptr, 0)) {
    return rotate_tag_rotation(tag->value ? tag->value : "");
  }
  return 0;
}

}  // namespace hx::video::ffmpeg
