#pragma once
// The records every transcription ends in: timed words, segments, the
// result, progress reports and the error type of the speech engines, with
// their JSON forms.

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/json.h"
#include "core/result.h"

namespace hx::transcription {

// The failure of a speech engine: its kind and the detail the kind's sentence
// ends in (empty for NotInstalled and Cancelled). A load or inference failure
// made from an hx::Error keeps that error's kind as its cause.
struct TranscriptionError {
  enum class Kind { NotInstalled, ModelLoad, InvalidAudio, Inference, Cancelled };

  Kind kind = Kind::Inference;
  std::string text;
  ErrorKind cause = ErrorKind::internal;

  static TranscriptionError not_installed() { return {Kind::NotInstalled, {}}; }
  static TranscriptionError model_load(std::string m) { return {Kind::ModelLoad, std::move(m)}; }
  static TranscriptionError model_load(const Error& e) { return {Kind::ModelLoad, e.text, e.kind}; }
  static TranscriptionError invalid_audio(std::string m) { return {Kind::InvalidAudio, std::move(m)}; }
  static TranscriptionError inference(std::string m) { return {Kind::Inference, std::move(m)}; }
  static TranscriptionError inference(const Error& e) { return {Kind::Inference, e.text, e.kind}; }
  static TranscriptionError cancelled() { return {Kind::Cancelled, {}}; }

  // "Local model is not installed", "Failed to load model: …", "Invalid audio: …",
  // "Inference error: …", "Transcription was cancelled".
  std::string display() const;
  // The displayed sentence as an hx::Error: not installed is not_found,
  // invalid audio invalid_input, cancelled cancelled, a load or inference
  // failure its cause.
  Error to_error() const;
  bool operator==(const TranscriptionError&) const = default;
};

template <class T>
using TResult = std::expected<T, TranscriptionError>;

inline std::unexpected<TranscriptionError> tfail(TranscriptionError e) { return std::unexpected(std::move(e)); }

struct TranscriptWord {
  std::string text;
  double start_time = 0.0;
  double end_time = 0.0;
  bool operator==(const TranscriptWord&) const = default;
};

struct TranscriptSegment {
  std::string id;
  double start_time = 0.0;
  double end_time = 0.0;
  std::string text;
  bool operator==(const TranscriptSegment&) const = default;
};

struct TranscriptionResult {
  std::string text;
  std::uint64_t duration_ms = 0;
  std::uint64_t processing_time_ms = 0;
  std::string engine;
  std::string provider;
  std::vector<TranscriptWord> words;
  std::vector<TranscriptSegment> segments;
};

struct TranscriptionProgress {
  std::string phase;
  std::uint64_t chunk_index = 0;
  std::uint64_t chunk_count = 0;
  double ratio = 0.0;
  std::optional<std::string> provider;
  bool operator==(const TranscriptionProgress&) const = default;
};

// A command's answer: keys in field order, no blanks.
std::string write_transcription_result_json(const TranscriptionResult& result);
// The JSON values of job messages (written with their keys sorted).
json::Json transcription_result_value(const TranscriptionResult& result);
json::Json transcription_progress_value(const TranscriptionProgress& progress);

// The first-in-first-out progress channel of one transcription: unbounded,
// so senders never wait. The receiving side closes it when it stops
// listening; later sends then fail.
using ProgressChannel = Channel<TranscriptionProgress>;
inline std::shared_ptr<ProgressChannel> make_progress_channel() {
  return std::make_shared<ProgressChannel>(std::numeric_limits<std::size_t>::max());
}

}  // namespace hx::transcription
