#pragma once
// Recogniser tokens to timed words, and words to sentence-like segments.
// Pure functions on values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/recognizer_result.h"
#include "transcription/records.h"

namespace hx::transcription {

// One recogniser token with whole-millisecond times.
struct TimedToken {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const TimedToken&) const = default;
};

// The text without its leading runs of U+2581, then spaces, then U+0120.
std::string strip_word_marker(std::string_view text);
// Seconds to whole milliseconds, half away from zero, saturating (negative and NaN give 0).
std::uint64_t seconds_to_ms(double seconds);

// Times from the recogniser's own timestamps, or none when they are not usable.
std::optional<std::vector<TimedToken>> words_from_timestamps(const OfflineRecognizerResult& result);
// Times spread over the words, from timestamp marks in the tokens or the token count.
std::vector<TimedToken> estimate_word_times(const std::vector<std::string>& tokens);
// The choice between the two above.
std::vector<TimedToken> words_for_result(const OfflineRecognizerResult& result);
// Timed tokens joined into words at word-start marks, times in seconds.
std::vector<TranscriptWord> tokens_to_words(const std::vector<TimedToken>& tokens);

// Segments at sentence ends (".", "!", "?") and pauses of more than 0.8 s; ids "seg-N".
std::vector<TranscriptSegment> group_segments(const std::vector<TranscriptWord>& words);

// The shared reading of a timestamp mark's inside: the usual float syntax
// (optional sign, digits with point and exponent, inf, infinity, nan).
std::optional<double> parse_float_text(std::string_view text);

}  // namespace hx::transcription
