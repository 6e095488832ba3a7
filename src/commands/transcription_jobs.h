#pragma once
// The transcription jobs of the page: audio preparation with optional vocal
// isolation, the native Parakeet and Whisper jobs and the preparation job,
// the direct Whisper command and the audio read command.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/table.h"
#include "core/cancel.h"
#include "core/result.h"
#include "transcription/records.h"
#include "transcription/vocals_isolate.h"
#include "transcription/whisper_pass.h"

namespace hx::video {
struct NativeJobContext;
class NativeJobRegistry;
}  // namespace hx::video

namespace hx::commands {

inline constexpr std::string_view kVocalsFileName = "transcribe-audio-vocals.wav";

// "transcribe-audio-vocals.wav" in the folder of the audio file ("." for a
// path without a parent, the bare name for a bare file name).
std::filesystem::path vocals_output_path(const std::string& audio_path);

inline constexpr std::string_view kSpeechWavFileName = "transcribe-audio.wav";
inline constexpr std::uint32_t kSpeechSampleRate = 16000;

using ProgressCallback = std::function<Status(transcription::TranscriptionProgress)>;

// The audio the engine is to read. While `hold` lives, no other preparation
// writes the same isolated-vocals file: keep it until the engine has opened
// the file.
struct PreparedAudio {
  std::string path;
  std::shared_ptr<void> hold;
};

// Isolation on the caller's thread when `isolate`, with "isolating_vocals"
// reports (ratio 0 first, then the isolation's ratios, then at least 1 with
// the provider used) and the cancellation checks; otherwise the path as given.
// `isolate_fn` stands in for the vocal isolation in tests.
using IsolateFn =
    std::function<Result<std::string>(const std::filesystem::path& input, const std::filesystem::path& output,
                                      const transcription::RatioCallback& on_progress, const CancelFlag* cancel)>;
Result<PreparedAudio> prepare_transcription_audio(const std::string& audio_path, bool isolate, const CancelFlag* cancel,
                                                  const ProgressCallback& progress, const IsolateFn& isolate_fn = {});

// The speech engines' audio without isolation: a 16-bit PCM mono 16 kHz WAV
// as given, anything else decoded by FFmpeg, mixed down and resampled into
// "transcribe-audio.wav" beside it (written under a temporary name and
// renamed, so a cancelled or failed run leaves the previous file). The
// decoding stops at the next stretch of samples once `cancel` is set.
Result<PreparedAudio> prepare_speech_wav(const std::string& audio_path, const CancelFlag* cancel);

// What the commands of this group use besides the call; tests replace them.
struct TranscriptionJobOptions {
  transcription::WhisperPassOptions whisper;
  IsolateFn isolate;
};
void set_transcription_job_options_for_testing(TranscriptionJobOptions options);

// start_parakeet_transcription, start_whisper_transcription,
// start_prepare_transcription_audio, transcribe_whisper_local,
// read_transcription_audio_bytes and the speech model commands.
void register_transcription_job_commands(CommandTable& table);

}  // namespace hx::commands
