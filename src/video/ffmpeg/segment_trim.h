#pragma once
// The blocking bodies behind the project media commands: trimming a source
// range into the project's clip-trimmed.mp4 (with trim_metadata.json) and
// building a studio clip from it. Both run on the runtime's blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "video/ffmpeg/studio_clip.h"

namespace hx::video::ffmpeg {

inline constexpr const char* kTrimMetadataFileName = "trim_metadata.json";

// Cuts [start, end] of `source_path` by stream copy into a temporary beside
// `data_dir`/clip-trimmed.mp4, renames it over that file and then records the
// range in trim_metadata.json. Creates the data folder when missing. Answers
// the path of clip-trimmed.mp4 as text (ill-formed UTF-8 replaced by U+FFFD).
// A failure before the rename leaves the previous clip and record as they
// were and removes the temporary.
Result<std::string> trim_segment_task(const std::filesystem::path& data_dir, std::string_view source_path, double start,
                                      double end);

// prepare_studio_clip for the data folder and the two times, unchanged.
Result<StudioClip> studio_clip_task(const std::filesystem::path& data_dir, double start, double end);

}  // namespace hx::video::ffmpeg
