/*
 * Turns transcription records and errors into sentences, hx::Error values and JSON. One set of
 * templates builds a result for both JSON types, so the command's answer and the job message carry
 * the same keys and differ in their order. Keys are spelled out by hand, so a new struct field
 * appears in the output only once it is added to its builder.
 */
#include "transcription/records.h"

#include <initializer_list>
#include <utility>

namespace hx::transcription {

std::string TranscriptionError::display() const {
  switch (kind) {
    case Kind::NotInstalled: return "Local model is not installed";
    case Kind::ModelLoad: return "Failed to load model: " + text;
    case Kind::InvalidAudio: return "Invalid audio: " + text;
    case Kind::Inference: return "Inference error: " + text;
    case Kind::Cancelled: return "Transcription was cancelled";
  }
  // Reached only if kind holds a value outside the enumeration, as each case above returns.
  return text;
}

Error TranscriptionError::to_error() const {
  switch (kind) {
    case Kind::NotInstalled: return Error(ErrorKind::not_found, display());
    case Kind::InvalidAudio: return Error(ErrorKind::invalid_input, display());
    case Kind::Cancelled: return Error(ErrorKind::cancelled, display());
    // These two keep the kind they were made from: model_load from a not_found error stays
    // not_found, while model_load from a plain string has the default cause, internal.
    case Kind::ModelLoad:
    case Kind::Inference: break;
  }
  return Error(cause, display());
}

namespace {

// An object with the members in the order given (kept by json::Ordered,
// sorted by json::Json).
template <class J>
J object(std::initializer_list<std::pair<const char*, J>> members) {
  J o = J::object();
  // Elements of an initializer_list are const, so values are copied here, even the arrays moved
  // into the list.
  for (const auto& [key, value] : members) o[key] = value;
  return o;
}

template <class J>
J word_value(const TranscriptWord& w) {
  return object<J>({{"text", w.text}, {"startTime", w.start_time}, {"endTime", w.end_time}});
}

template <class J>
J segment_value(const TranscriptSegment& s) {
  return object<J>({{"id", s.id}, {"startTime", s.start_time}, {"endTime", s.end_time}, {"text", s.text}});
}

template <class J>
J result_value(const TranscriptionResult& r) {
  J words = J::array();
  for (const auto& w : r.words) words.push_back(word_value<J>(w));
  J segments = J::array();
  for (const auto& s : r.segments) segments.push_back(segment_value<J>(s));
  return object<J>({{"text", r.text},
                    {"durationMs", r.duration_ms},
                    {"processingTimeMs", r.processing_time_ms},
                    {"engine", r.engine},
                    {"provider", r.provider},
                    {"words", std::move(words)},
                    {"segments", std::move(segments)}});
}

}  // namespace

std::string write_transcription_result_json(const TranscriptionResult& result) {
  return json::dump(result_value<json::Ordered>(result));
}

json::Json transcription_result_value(const TranscriptionResult& result) { return result_value<json::Json>(result); }

json::Json transcription_progress_value(const TranscriptionProgress& p) {
  // An unknown provider is written as null, so the key is present in every progress message.
  return object<json::Json>({{"phase", p.phase},
                             {"chunkIndex", p.chunk_index},
                             {"chunkCount", p.chunk_count},
                             {"ratio", p.ratio},
                             {"provider", p.provider ? json::Json(*p.provider) : json::Json(nullptr)}});
}

}  // namespace hx::transcription
