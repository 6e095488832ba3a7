#pragma once
// Cutting a time range of a media file into an MP4 by stream copy.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/regular_file.h"
#include "core/result.h"

namespace hx::video::ffmpeg {

// Copies the video and audio packets of [start, end] (seconds, raw stream
// times, both bounds included) from `input_path` into a new MP4 at
// `output_path`, beginning with the first video key packet in the range and
// shifting every timestamp back by `start`. Subtitle, data and attachment
// streams are left out. The index is written at the front ("faststart").
// Nothing is decoded or encoded.
//
// On failure whatever was written at `output_path` stays; callers write to a
// temporary name and rename it after success. Error texts: "Output dir error: ",
// "Cannot open video: ", "Output error: ", "Output stream error: ",
// "Header error: ", "Seek error: ", "Read error: ", "Missing output stream",
// "Mux error: ", "Trailer error: ", each but the one followed by the cause.
Status remux_segment(std::string_view input_path, double start, double end, std::string_view output_path);

// The same from a file already opened (`input_name` for the format probe only).
Status remux_segment(const UniqueFd& input, std::string_view input_name, double start, double end,
                     std::string_view output_path);

// The bytes of the MP4 that `remux_segment` makes of the range. The cut goes
// through a temporary file in the user's temporary folder, created exclusively
// (random name, owner-only access) and removed on every path. Adds
// "Read segment error: " to the errors of `remux_segment`.
Result<std::vector<std::uint8_t>> extract_segment_bytes(std::string_view input_path, double start, double end);

}  // namespace hx::video::ffmpeg
