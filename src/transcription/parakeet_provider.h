#pragma once
// One WAV file transcribed with Parakeet, in chunks of 30 seconds.

#include <functional>
#include <string>

#include "core/cancel.h"
#include "transcription/parakeet_probe.h"
#include "transcription/records.h"

namespace hx::transcription {

// Takes each progress report; an error ends the transcription with it.
using ProgressSink = std::function<std::expected<void, TranscriptionError>(TranscriptionProgress)>;

inline constexpr std::uint64_t kParakeetChunkSeconds = 30;

// `cancel` (the job's) and `stop` (the request's own, when given) are read
// before every chunk; either ends the transcription as cancelled.
TResult<TranscriptionResult> transcribe_parakeet_file(SpeechRecognizer& recognizer, const std::string& audio_path,
                                                      const CancelFlag& cancel, const ProgressSink& progress,
                                                      const CancelFlag* stop = nullptr);

}  // namespace hx::transcription
