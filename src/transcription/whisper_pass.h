#pragma once
// The Whisper pass: one audio file in 15 s windows with 3 s overlap, each
// decoded by one recogniser, placed on the audio's time line, stitched
// without the words neighbouring windows share, pinned to one language after
// the first windows when none was asked for, cleaned of noise annotations
// and loops, and grouped into segments. Blocking, on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "transcription/recognizer_result.h"
#include "transcription/records.h"
#include "transcription/whisper_genai.h"

namespace hx::transcription {

// One loaded recogniser. `decode` answers none when it gives no readable
// result; an exception it throws counts as an aborted decode.
class WhisperDecoder {
 public:
  virtual ~WhisperDecoder() = default;
  virtual std::optional<OfflineRecognizerResult> decode(std::int32_t sample_rate, std::span<const float> samples) = 0;
  virtual const std::string& provider() const = 0;
};

using WhisperDecoderFactory = std::function<Result<std::unique_ptr<WhisperDecoder>>(
    const WhisperModelPaths& paths, const std::string& provider, const std::optional<std::string>& language)>;

// Samples of a whole WAV file with its sample rate; none when it cannot be read.
struct WhisperWave {
  std::vector<float> samples;
  std::int32_t sample_rate = 0;
};
using WhisperWaveReader = std::function<std::optional<WhisperWave>(const std::string& path)>;

struct WhisperPassOptions {
  WhisperDecoderFactory create_decoder;  // the speech library's recogniser when empty
  WhisperWaveReader read_wave;           // the speech library's reader when empty
  // The model folder; the application data folder's Whisper folder when empty.
  std::function<Result<std::filesystem::path>()> model_dir;
};

// The pass over an already prepared WAV file. With `cancel`, the flag is
// read before every window; with `progress`, one "inferencing" report
// follows every window, and a failed report ends the pass.
Result<TranscriptionResult> run_whisper_pass(const std::string& prepared_path,
                                             const std::optional<std::string>& language,
                                             const WhisperPassOptions& options, const CancelFlag* cancel,
                                             const std::function<Status(TranscriptionProgress)>& progress);

}  // namespace hx::transcription
