#pragma once
// Decoding the audio of any media file FFmpeg reads (the first audio
// stream), resampled to a chosen rate and channel count. Blocking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/regular_file.h"
#include "core/result.h"

namespace hx::transcription {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

// Calls `sink` with each stretch of interleaved float samples at `rate`
// with `channels` channels, read from a file already opened (without
// waiting: open_media_file); `path` names it in messages. Errors: "Failed
// to open audio: …", "No audio stream in …", "Failed to decode audio: …"
// (also for a stream whose sample rate no audio file carries, refused
// before any buffer is sized); an error of the sink ends the decoding with
// its text.
Status decode_audio_stream(const UniqueFd& file, const std::filesystem::path& path, std::uint32_t rate,
                           std::uint32_t channels, const std::function<Status(std::span<const float>)>& sink);

// The whole audio in memory. With `cancel`, the decoding stops at the next
// stretch after the flag is set, with the error "Transcription was
// cancelled" (kind cancelled).
Result<DecodedAudio> decode_audio(const UniqueFd& file, const std::filesystem::path& path, std::uint32_t rate,
                                  std::uint32_t channels, const CancelFlag* cancel = nullptr);

// The audio as a 16-bit PCM WAV of `rate` and `channels` (16 kHz mono for the
// speech engines), written under a name of its own beside `out` and renamed
// over it.
Status convert_audio_to_wav(const std::filesystem::path& path, const std::filesystem::path& out,
                            std::uint32_t rate = 16000, std::uint32_t channels = 1);

}  // namespace hx::transcription
