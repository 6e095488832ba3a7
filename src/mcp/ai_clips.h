#pragma once
// The two records where agents and the desktop interface meet, and what the
// clip tools do with them:
//
//   "trovel-range-words" / <projectId>     the range transcript, a JSON array of
//                                          WordCue written by the interface; a
//                                          word's index is its position in it
//                                          (deleted words count like others)
//   "trovel-clips" / <projectId>:ai        the AI clips, a JSON array of ClipPayload
//
// Readers skip unknown members (the interface stores `originalText` on edited
// words) and take arrays in declared order as records too (record_reading.h).
// Writers leave absent optional members out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/database.h"

namespace hx::mcp {
namespace sql = storage::sql;

inline constexpr std::string_view kRangeWordsNamespace = "trovel-range-words";
inline constexpr std::string_view kClipsNamespace = "trovel-clips";

// One transcript word; times in seconds from the start of the source range.
struct WordCue {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  bool deleted = false;
};

struct ClipSegmentPayload {
  std::uint64_t order_index = 0;
  double start_sec = 0.0;
  double end_sec = 0.0;
  std::optional<std::uint64_t> word_start_idx;
  std::optional<std::uint64_t> word_end_idx;

  bool operator==(const ClipSegmentPayload&) const = default;
};

struct ClipPayload {
  std::uint64_t index = 0;
  double start_sec = 0.0;
  double end_sec = 0.0;
  std::optional<std::string> label;
  std::vector<ClipSegmentPayload> segments;

  bool operator==(const ClipPayload&) const = default;
};

// One segment an agent proposes: an inclusive range of word indices.
struct McpAiClipSegmentInput {
  std::uint64_t word_start_idx = 0;
  std::uint64_t word_end_idx = 0;
};

struct McpAiClipInput {
  std::optional<std::string> label;
  std::vector<McpAiClipSegmentInput> segments;
};

// Readers of one record; the error is the reader's message.
Result<McpAiClipSegmentInput> read_ai_clip_segment_input(const json::Json& value);
Result<McpAiClipInput> read_ai_clip_input(const json::Json& value);

// The project's range words in stored order; empty when there is no record.
// Fails with "Invalid range words payload: <reason>" or the database error.
Result<std::vector<WordCue>> read_range_words(sql::Connection& conn, std::string_view project_id);

// The project's AI clips in stored order; empty when there is no record.
// Fails with "Invalid AI clips payload: <reason>" or the database error.
Result<std::vector<ClipPayload>> read_ai_clips(const storage::Database& db, std::string_view project_id);

// How many range words and AI clips the project's records hold, with the
// errors of read_range_words and read_ai_clips. A listing needs no more: the
// outcome of reading a stored text is remembered by the text's hash and
// length, so an unchanged record is not read again.
Result<std::size_t> count_range_words(sql::Connection& conn, std::string_view project_id);
Result<std::size_t> count_ai_clips(sql::Connection& conn, std::string_view project_id);

// Checks the inputs against the word list and builds the clips they stand
// for, numbered from `first_index`; the first fault is the answer and
// nothing is built in part.
Result<std::vector<ClipPayload>> validate_ai_clips(const std::vector<WordCue>& words,
                                                   const std::vector<McpAiClipInput>& inputs,
                                                   std::uint64_t first_index);

enum class McpAiClipsPatchMode { Overwrite, Append };

// Reads the words and the stored clips, builds the new clips and stores the
// new list (the built clips alone, numbered from 0, or the stored ones
// followed by them, numbered on from the highest stored number), all
// in one write transaction, so a writer elsewhere that patches the same
// project at the same time waits instead of being overwritten. Returns the
// new list; on failure nothing is stored.
Result<std::vector<ClipPayload>> patch_ai_clips_record(const storage::Database& db, std::string_view project_id,
                                                       const std::vector<McpAiClipInput>& inputs,
                                                       McpAiClipsPatchMode mode);

// The clip tools' answer {projectId, clips}, pretty-printed.
std::string write_ai_clips_json(std::string_view project_id, const std::vector<ClipPayload>& clips);

// "[m:ss] text" for a word that is not deleted, else none. Minutes have no
// upper bound; a negative or non-numeric start counts as 0.
std::optional<std::string> format_timestamped_cue(const WordCue& word);
// The cues of the visible words joined by one blank; empty when none is visible.
std::string timestamped_transcript(const std::vector<WordCue>& words);

}  // namespace hx::mcp
