#pragma once
// What a Whisper pass needs around its decoding: the recogniser
// configuration and creation, 15 s windows with 3 s overlap, the language a
// window reports, a window's timed words, the clean-up of word lists, the
// merge of overlapping windows and the final ordering.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sherpa_onnx.h"
#include "transcription/recognizer_result.h"
#include "transcription/records.h"

namespace hx::transcription {

struct WhisperModelPaths {
  std::string encoder, decoder, tokens;
};

sherpa::OfflineRecognizerConfig whisper_recognizer_config(const WhisperModelPaths& paths, const std::string& provider,
                                                          const std::optional<std::string>& language);

// A Whisper recogniser owned by the caller, with the provider it runs on.
struct WhisperRecognizer {
  const sherpa::c::OfflineRecognizer* handle = nullptr;
  std::string provider;
};
// DirectML first unless "cpu" is asked for, then the CPU; the error text
// "Failed to create sherpa-onnx Whisper engine (both DirectML and CPU fallback)."
// when neither loads. The caller destroys the handle.
Result<WhisperRecognizer> create_whisper_recognizer(const WhisperModelPaths& paths, const std::string& provider,
                                                    const std::optional<std::string>& language);

// [start, end) sample indices.
using Window = std::pair<std::uint64_t, std::uint64_t>;
std::vector<Window> whisper_chunk_windows(std::uint64_t sample_count, std::int32_t sample_rate);

std::optional<std::string> detect_whisper_language(const OfflineRecognizerResult& result);
std::vector<TranscriptWord> whisper_words(const OfflineRecognizerResult& result, double window_seconds);

std::string normalize_word_text(std::string_view text);

// True for a noise annotation rather than speech: "[Music]", "(inaudible)",
// "*music playing*", "[BLANK_AUDIO]" …; "*sighs*", "[laughing]", "musical"
// and a blank text are not noise.
bool is_non_speech_text(std::string_view text);
bool is_speech_text(std::string_view text);
void collapse_repeated_phrases(std::vector<TranscriptWord>& words);
void clean_transcript_words(std::vector<TranscriptWord>& words);

void merge_window_words(std::vector<TranscriptWord>& merged, const std::vector<TranscriptWord>& words, Window window,
                        std::int32_t sample_rate, double total_seconds, bool first);
void sort_and_dedupe_words(std::vector<TranscriptWord>& words);

}  // namespace hx::transcription
