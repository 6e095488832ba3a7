#include "transcription/records.h"

namespace hx::transcription {

std::string TranscriptionError::display() const {
  switch (kind_) {
    case Kind::NotInstalled: return "Local model is not installed";
    case Kind::ModelLoad: return "Failed to load model: " + message_;
    case Kind::InvalidAudio: return "Invalid audio: " + message_;
    case Kind::Inference: return "Inference error: " + message_;
    case Kind::Cancelled: return "Transcription was cancelled";
  }
  return message_;
}

namespace {

template <class J>
J word_value(const TranscriptWord& w) {
  J o = J::object();
  o["text"] = w.text;
  o["startTime"] = w.start_time;
  o["endTime"] = w.end_time;
  return o;
}

template <class J>
J segment_value(const TranscriptSegment& s) {
  J o = J::object();
  o["id"] = s.id;
  o["startTime"] = s.start_time;
  o["endTime"] = s.end_time;
  o["text"] = s.text;
  return o;
}

template <class J>
J result_value(const TranscriptionResult& r) {
  J o = J::object();
  o["text"] = r.text;
  o["durationMs"] = r.duration_ms;
  o["processingTimeMs"] = r.processing_time_ms;
  o["engine"] = r.engine;
  o["provider"] = r.provider;
  J words = J::array();
  for (const auto& w : r.words) words.push_back(word_value<J>(w));
  o["words"] = std::move(words);
  J segments = J::array();
  for (const auto& s : r.segments) segments.push_back(segment_value<J>(s));
  o["segments"] = std::move(segments);
  return o;
}

}  // namespace

std::string write_transcription_result_json(const TranscriptionResult& result) {
  return json::dump(result_value<json::Ordered>(result));
}

json::Json transcription_result_value(const TranscriptionResult& result) { return result_value<json::Json>(result); }

json::Json transcription_progress_value(const TranscriptionProgress& p) {
  json::Json o = json::Json::object();
  o["phase"] = p.phase;
  o["chunkIndex"] = p.chunk_index;
  o["chunkCount"] = p.chunk_count;
  o["ratio"] = p.ratio;
  o["provider"] = p.provider ? json::Json(*p.provider) : json::Json(nullptr);
  return o;
}

}  // namespace hx::transcription
