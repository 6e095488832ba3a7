#pragma once
// The transcription commands: the request records of the transcription
// commands, the direct Parakeet commands, and the job-message forms of the
// transcription records.

#include <optional>
#include <string>
#include <string_view>

#include "commands/table.h"
#include "core/json.h"
#include "core/result.h"
#include "transcription/records.h"

namespace hx::video {
struct NativeJobContext;
}

namespace hx::commands {

struct TranscribeRequest {
  std::string audio_path;
  std::optional<std::string> language;
  bool isolate_vocals = false;
};

// Decoding of the `request` argument; `type_name` is "ParakeetTranscribeRequest"
// or "WhisperTranscribeRequest", quoted by the error texts.
Result<TranscribeRequest> read_transcribe_request(const json::Json& value, std::string_view type_name);
inline Result<TranscribeRequest> read_parakeet_transcribe_request(const json::Json& v) {
  return read_transcribe_request(v, "ParakeetTranscribeRequest");
}
inline Result<TranscribeRequest> read_whisper_transcribe_request(const json::Json& v) {
  return read_transcribe_request(v, "WhisperTranscribeRequest");
}

// The answer of the Parakeet probe command.
struct ParakeetProbeResult {
  bool available = false;
  std::optional<std::string> provider;
  bool model_installed = false;
  std::optional<std::string> reason;
};

// Job messages of a transcription job ("result", "progress").
Status dispatch_transcription_result(const video::NativeJobContext& context,
                                     const transcription::TranscriptionResult& r);
Status dispatch_transcription_progress(const video::NativeJobContext& context,
                                       const transcription::TranscriptionProgress& p);
// One report into a job's progress channel; "sending on a disconnected
// channel" once its receiver has stopped.
Status send_transcription_progress(transcription::ProgressChannel& channel, transcription::TranscriptionProgress p);
// The error payload of a transcription job: {message, fatal: true, code}, the
// code being the error's kind by name ("cancelled", "not_found", …), read
// by the page as the job error's code.
json::Json transcription_job_error_value(const Error& error);

void register_transcription_commands(CommandTable& table);

}  // namespace hx::commands
