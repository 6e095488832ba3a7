#pragma once
// The result of one decoded stream, read from the library's JSON text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::transcription {

struct OfflineRecognizerResult {
  std::string text;
  std::vector<std::string> tokens;
  std::optional<std::vector<float>> timestamps;  // token starts, seconds
  std::optional<std::vector<float>> durations;   // token lengths, seconds
  std::string lang;
};

// Reads the library's JSON (an object with "text", "tokens" and optional
// "timestamps", "durations", "lang", or an array of the five values in that
// order). Invalid UTF-8 is replaced by U+FFFD first. None when the text does
// not fit the record (not JSON, wrong types, a missing or duplicate key,
// trailing characters).
std::optional<OfflineRecognizerResult> parse_recognizer_result(std::string_view json_bytes);

}  // namespace hx::transcription
