#pragma once
// Writing 16-bit PCM WAV files: samples as floats, clamped to [-1, 1],
// scaled by 32767 and rounded half away from zero (NaN as 0). The file is
// written under a name of its own beside the destination and renamed over
// it once complete, so a reader of the destination sees the old file or the
// whole new one, never a half-written one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/result.h"

namespace hx::transcription {

// Appends interleaved samples to the file being written.
using WavSampleSink = std::function<Status(std::span<const float>)>;

// "Failed to create WAV: …", "Failed to write WAV sample: …",
// "Failed to finalize WAV: …", or the error of `fill`; nothing is left
// behind on failure.
Status write_pcm16_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                       const std::function<Status(const WavSampleSink&)>& fill);

}  // namespace hx::transcription
