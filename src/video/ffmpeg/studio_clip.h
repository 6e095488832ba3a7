#pragma once
// Studio clips: short stream-copied MP4s cut around a range of a project's
// trimmed clip, named by a hash of the trimmed clip's identity and the cut's
// range so that a repeated request finds the file already built.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/regular_file.h"
#include "core/result.h"

namespace hx::video::ffmpeg {

inline constexpr const char* kTrimmedClipFileName = "clip-trimmed.mp4";

struct StudioClip {
  std::string file_name;  // name in the data folder, no folder part
  double clip_start = 0;  // key frame time in the trimmed clip where the studio clip starts
  double duration = 0;    // clip end minus clip start, never below 0
  bool reused = false;    // an existing file was answered and nothing written
};

// "Missing clip-trimmed.mp4 in project data. Finish clip processing first."
std::string missing_trimmed_clip_text();

// Builds, or finds already built, the studio clip for the range between the
// two times (either order) of `data_dir`/clip-trimmed.mp4: from the last key
// frame at or before 10 s before the range to 10 s after it (not past the
// trimmed clip's duration). The trimmed clip is opened once (no link, no
// FIFO or device: "Not a regular file: clip-trimmed.mp4") and every reading
// of it works on that descriptor.
Result<StudioClip> prepare_studio_clip(const std::filesystem::path& data_dir, double a, double b);

// SHA-256 (64 lowercase hex digits) over the file's name, size (u64 LE) and
// last-write time (nanoseconds since the epoch, u128 LE). Reads no content.
Result<std::string> source_fingerprint(const std::filesystem::path& file);
// The same for a file already opened, named `file` (only its last component
// counts).
Result<std::string> source_fingerprint(const UniqueFd& opened, const std::filesystem::path& file);

// True when both files' metadata can be read and the candidate was last
// written at the same time as the reference or later.
bool is_at_least_as_new(const std::filesystem::path& candidate, const std::filesystem::path& reference);

// "clip-studio-v2-" + 64 hex digits (either case) + ".mp4", or
// "clip-studio-" + digits + "-" + digits + ".mp4".
bool is_studio_clip_file_name(std::string_view name);

}  // namespace hx::video::ffmpeg
