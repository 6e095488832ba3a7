#pragma once
// Decoding the audio of any media file FFmpeg reads (the first audio
// stream), resampled to a chosen rate and channel count. Blocking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "core/result.h"

namespace hx::transcription {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

// Calls `sink` with each stretch of interleaved float samples at `rate`
// with `channels` channels. Errors: "Failed to open audio: …", "No audio
// stream in …", "Failed to decode audio: …"; an error of the sink ends the
// decoding with its text.
Status decode_audio_stream(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels,
                           const std::function<Status(std::span<const float>)>& sink);

// The whole audio in memory.
Result<DecodedAudio> decode_audio(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels);

// The audio as a 16-bit PCM WAV of `rate` and `channels` (16 kHz mono for the
// speech engines), written under a name of its own beside `out` and renamed
// over it.
Status convert_audio_to_wav(const std::filesystem::path& path, const std::filesystem::path& out,
                            std::uint32_t rate = 16000, std::uint32_t channels = 1);

}  // namespace hx::transcription
