#pragma once
// Finding the last video key frame at or before a time, without decoding.

#include <string_view>

#include "core/regular_file.h"
#include "core/result.h"

namespace hx::video::ffmpeg {

// The time in seconds (never negative) of the last key packet of the file's
// best video stream at or before `seconds`, in the stream's own timestamps
// (the start time is not subtracted). A time of 0 or less answers 0 without
// opening the file; 0 also when no key packet at or before the time is read.
// Errors: "Cannot open video: …", "No video stream found", "Seek error: …",
// "Read error: …" (a read failure other than the end of the file).
Result<double> find_keyframe_before(std::string_view path, double seconds);

// The same over a file already opened (`name` for the format probe only).
Result<double> find_keyframe_before(const UniqueFd& file, std::string_view name, double seconds);

}  // namespace hx::video::ffmpeg
