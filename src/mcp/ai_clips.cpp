/*
 * Reads the transcript and clip records as typed lists, turns an agent's word ranges into timed
 * clips and renders clips and words for output. Both records go through the same templates, which
 * take an element reader and an error prefix; the counting variant first asks a process-wide store
 * of earlier outcomes. A patch reads words and stored clips, validates the input against the
 * words, numbers the new clips and writes the whole list back, in that order and inside one
 * transaction. Stored clips and the tool answer share one JSON form, which the clip readers must
 * be able to read again.
 */
#include "mcp/ai_clips.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "mcp/record_reading.h"
#include "storage/export_social_util.h"
#include "storage/repository/record_repository.h"

namespace hx::mcp {
namespace {

using json::Ordered;

// Binds the list reader to `out` and runs it at once on the value; on a fault the error leaves and
// whatever had been put in `out` is dropped.
template <class T, class Reader>
Result<std::vector<T>> read_list(const Json& value, Reader element) {
  std::vector<T> out;
  HX_TRY_STATUS(into_list(out, element)(value));
  return out;
}

// Reads a record's stored text as the list. Read as records: a key given
// twice is refused, not settled by the last.
template <class T, class Reader>
Result<std::vector<T>> read_list_text(sql::Connection& conn, std::string_view namespace_, std::string_view key,
                                      const std::string& text, std::string_view invalid_prefix, Reader element) {
  auto payload = json::parse(text);
  if (!payload) {
    // Text the row reader refuses too keeps the row reader's answer.
    HX_TRY(storage::get_record(conn, namespace_, key));
    // Reached only when the row reader accepted the record, so the parser's own message is
    // reported behind the prefix.
    return fail(ErrorKind::invalid_input, std::string(invalid_prefix) + payload.error().text);
  }
  auto list = read_list<T>(*payload, element);
  // The kind matters as much as the text: count_record_list remembers a failure only when it is
  // invalid_input.
  if (!list) return fail(ErrorKind::invalid_input, std::string(invalid_prefix) + list.error().text);
  return list;
}

template <class T, class Reader>
Result<std::vector<T>> read_record_list(sql::Connection& conn, std::string_view namespace_, std::string_view key,
                                        std::string_view invalid_prefix, Reader element) {
  auto text = HX_TRY(storage::get_record_text(conn, namespace_, key));
  // A project without a record and one with a stored empty list look the same to the caller.
  if (!text) return std::vector<T>{};
  return read_list_text<T>(conn, namespace_, key, *text, invalid_prefix, element);
}

// Outcomes of reading stored record texts: a pure function of the text, kept
// by (reader, hash, length) with the outcome's count or error text.
class ReadOutcomes {
 public:
  // A set `error` means the text could not be read, and the count is then 0 and not used.
  struct Outcome {
    std::size_t count = 0;
    std::optional<std::string> error;
  };
  std::optional<Outcome> find(int reader, std::size_t hash, std::size_t length) {
    std::lock_guard lock(mutex_);
    auto it = outcomes_.find(Key{reader, hash, length});
    if (it == outcomes_.end()) return std::nullopt;
    // Hands out a copy, so the caller can use the outcome after the lock is released, even if
    // another thread empties the map meanwhile.
    return it->second;
  }
  void put(int reader, std::size_t hash, std::size_t length, Outcome outcome) {
    std::lock_guard lock(mutex_);
    // Bounds the memory by dropping everything at once when the map is full. This costs only
    // repeated reading, since an outcome can be worked out again from its text.
    if (outcomes_.size() >= kMaxOutcomes) outcomes_.clear();
    outcomes_[Key{reader, hash, length}] = std::move(outcome);
  }

 private:
  static constexpr std::size_t kMaxOutcomes = 4096;
  using Key = std::tuple<int, std::size_t, std::size_t>;
  std::mutex mutex_;
  std::map<Key, Outcome> outcomes_;
};

// One instance serves the whole process; it is built on first use, and its mutex lets connections
// on different threads share it.
ReadOutcomes& read_outcomes() {
  static ReadOutcomes outcomes;
  return outcomes;
}

// `reader_id` stands for the element reader together with its error prefix, as the stored error
// text includes the prefix. Another kind of list needs a number of its own, or it would be
// answered with the outcome of a different reader for the same text. The project is not part of
// the key, so projects with identical texts share an outcome.
template <class T, class Reader>
Result<std::size_t> count_record_list(sql::Connection& conn, int reader_id, std::string_view namespace_,
                                      std::string_view key, std::string_view invalid_prefix, Reader element) {
  // The text is hashed where SQLite holds it; it is copied out only when its
  // outcome is not known yet.
  std::optional<ReadOutcomes::Outcome> known;
  std::optional<std::string> text;
  std::size_t hash = 0;
  const bool found = HX_TRY(storage::with_record_text(conn, namespace_, key, [&](std::string_view stored) -> Status {
    hash = std::hash<std::string_view>{}(stored);
    known = read_outcomes().find(reader_id, hash, stored.size());
    if (!known) text.emplace(stored);
    return ok();
  }));
  // Must come before any use of `text`: without a record the callback has not filled it.
  if (!found) return std::size_t{0};
  if (known) {
    if (known->error) return fail(ErrorKind::invalid_input, *known->error);
    return known->count;
  }
  // `text` holds a value here, because the record was found and its outcome was unknown. The
  // store's lock is not held while parsing, so two threads may read the same text at once and put
  // the same outcome twice.
  auto list = read_list_text<T>(conn, namespace_, key, *text, invalid_prefix, element);
  if (!list) {
    // Only a reading fault is a property of the text; a database error is not kept.
    if (list.error().is(ErrorKind::invalid_input)) {
      read_outcomes().put(reader_id, hash, text->size(), {0, list.error().text});
    }
    return fail(std::move(list.error()));
  }
  read_outcomes().put(reader_id, hash, text->size(), {list->size(), std::nullopt});
  return list->size();
}

// "<projectId>:ai"
std::string ai_clips_key(std::string_view project_id) { return std::string(project_id) + ":ai"; }

// The entries follow the order of the struct, since a record given as an array is read by
// position. `deleted` may be absent and then stays false.
Result<WordCue> read_word_cue(const Json& value) {
  WordCue w;
  HX_TRY_STATUS(read_record(value, "struct WordCue",
                            {{"text", true, into(w.text)},
                             {"start", true, into(w.start)},
                             {"end", true, into(w.end)},
                             {"deleted", false, into(w.deleted)}}));
  return w;
}

// Word indices may be absent in a stored segment; they stay empty rather than becoming 0, which
// would point at the first word.
Result<ClipSegmentPayload> read_clip_segment_payload(const Json& value) {
  ClipSegmentPayload s;
  HX_TRY_STATUS(read_record(value, "struct ClipSegmentPayload",
                            {{"orderIndex", true, into(s.order_index)},
                             {"startSec", true, into(s.start_sec)},
                             {"endSec", true, into(s.end_sec)},
                             {"wordStartIdx", false, into_optional(s.word_start_idx)},
                             {"wordEndIdx", false, into_optional(s.word_end_idx)}}));
  return s;
}

// A member added to a clip has to appear here and in clip_to_json as well. An append rewrites the
// stored clips from these structs, so a member known to only one side would be lost.
Result<ClipPayload> read_clip_payload(const Json& value) {
  ClipPayload c;
  HX_TRY_STATUS(read_record(value, "struct ClipPayload",
                            {{"index", true, into(c.index)},
                             {"startSec", true, into(c.start_sec)},
                             {"endSec", true, into(c.end_sec)},
                             {"label", false, into_optional_text(c.label)},
                             {"segments", true, into_list(c.segments, read_clip_segment_payload)}}));
  return c;
}

}  // namespace

Result<McpAiClipSegmentInput> read_ai_clip_segment_input(const Json& value) {
  McpAiClipSegmentInput s;
  HX_TRY_STATUS(
      read_record(value, "struct McpAiClipSegmentInput",
                  {{"wordStartIdx", true, into(s.word_start_idx)}, {"wordEndIdx", true, into(s.word_end_idx)}}));
  return s;
}

// Checks the shape only. An empty segment list or an index beyond the transcript passes here and
// is refused by validate_ai_clips, which knows the words.
Result<McpAiClipInput> read_ai_clip_input(const Json& value) {
  McpAiClipInput c;
  HX_TRY_STATUS(read_record(value, "struct McpAiClipInput",
                            {{"label", false, into_optional_text(c.label)},
                             {"segments", true, into_list(c.segments, read_ai_clip_segment_input)}}));
  return c;
}

Result<std::vector<WordCue>> read_range_words(sql::Connection& conn, std::string_view project_id) {
  return read_record_list<WordCue>(conn, kRangeWordsNamespace, project_id,
                                   "Invalid range words payload: ", read_word_cue);
}

namespace {

// Works on a connection, so patch_ai_clips_record can call it inside its transaction; the public
// overload borrows a connection from the database and calls this one.
Result<std::vector<ClipPayload>> read_ai_clips(sql::Connection& conn, std::string_view project_id) {
  return read_record_list<ClipPayload>(conn, kClipsNamespace, ai_clips_key(project_id),
                                       "Invalid AI clips payload: ", read_clip_payload);
}

}  // namespace

Result<std::size_t> count_range_words(sql::Connection& conn, std::string_view project_id) {
  return count_record_list<WordCue>(conn, 0, kRangeWordsNamespace, project_id,
                                    "Invalid range words payload: ", read_word_cue);
}

// The reader number 1 keeps these outcomes apart from those of the range words, which use 0.
// Prefix and reader must match read_ai_clips so that both report the same error.
Result<std::size_t> count_ai_clips(sql::Connection& conn, std::string_view project_id) {
  return count_record_list<ClipPayload>(conn, 1, kClipsNamespace, ai_clips_key(project_id),
                                        "Invalid AI clips payload: ", read_clip_payload);
}

Result<std::vector<ClipPayload>> read_ai_clips(const storage::Database& db, std::string_view project_id) {
  return db.with_connection([&](sql::Connection& c) { return read_ai_clips(c, project_id); });
}

namespace {

// Declared ahead because the writer below needs it; the definition follows in a later unnamed
// namespace, which is the same one within this source file.
json::Ordered clips_to_json(const std::vector<ClipPayload>& clips);

// Stores the list as the project's AI clip record (inserted or replaced,
// project column set, updated_at now).
Status write_ai_clips(sql::Connection& conn, std::string_view project_id, const std::vector<ClipPayload>& clips) {
  return storage::put_record(conn, kClipsNamespace, ai_clips_key(project_id), project_id,
                             json::dump(clips_to_json(clips)));
}

// The number of the first appended clip: one past the highest stored one,
// so a number freed by a deletion is never given again (the page tells its
// clips apart by number). Fails when the numbers would run out.
Result<std::uint64_t> next_clip_number(const std::vector<ClipPayload>& stored, std::size_t appended) {
  if (stored.empty()) return std::uint64_t{0};
  std::uint64_t highest = 0;
  // Looks at the whole list, as stored order need not follow the numbers: for 0, 5, 2 the highest
  // is 5 and the next clip gets 6.
  for (const auto& c : stored) highest = std::max(highest, c.index);
  // Subtracting on this side avoids an overflow in the test itself. With two clips to append, a
  // highest number of max - 3 still passes and gives max - 2 and max - 1.
  if (highest >= std::numeric_limits<std::uint64_t>::max() - appended)
    return fail(ErrorKind::invalid_input, fmt::format("Clip numbers past {} are not available", highest));
  return highest + 1;
}

}  // namespace

Result<std::vector<ClipPayload>> validate_ai_clips(const std::vector<WordCue>& words,
                                                   const std::vector<McpAiClipInput>& inputs,
                                                   std::uint64_t first_index) {
  // Has to precede the subtraction below, which would wrap to the largest number for an empty list
  // and let any index through.
  if (words.empty()) return fail("Project has no transcript. Transcribe the range in Halvex first.");
  const std::uint64_t last = words.size() - 1;
  std::vector<ClipPayload> out;
  out.reserve(inputs.size());
  for (std::size_t p = 0; p < inputs.size(); ++p) {
    const McpAiClipInput& input = inputs[p];
    // Messages use the number the clip would receive, not its place in the request: with
    // `first_index` 6, a fault in the second input names clip 7.
    const std::uint64_t n = first_index + p;
    if (input.segments.empty()) return fail(fmt::format("Clip {} has no segments", n));
    ClipPayload clip;
    clip.index = n;
    // The reversed infinities are an empty span that the first segment replaces. Segments covering
    // 12 to 15 and then 3 to 5 seconds give a clip from 3 to 15, whatever their order.
    clip.start_sec = std::numeric_limits<double>::infinity();
    clip.end_sec = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < input.segments.size(); ++k) {
      const auto& seg = input.segments[k];
      if (seg.word_end_idx < seg.word_start_idx) {
        return fail(
            fmt::format("Clip {}: wordEndIdx ({}) < wordStartIdx ({})", n, seg.word_end_idx, seg.word_start_idx));
      }
      // Testing the end alone is enough, because the check above has already made sure that the
      // start is not greater.
      if (seg.word_end_idx > last) return fail(fmt::format("Clip {}: word indices out of range (0..{})", n, last));
      ClipSegmentPayload s;
      s.order_index = k;
      // The range is inclusive: indices 4 to 6 run from the start of word 4 to the end of word 6.
      // Deleted words are not treated differently.
      s.start_sec = words[seg.word_start_idx].start;
      s.end_sec = words[seg.word_end_idx].end;
      s.word_start_idx = seg.word_start_idx;
      s.word_end_idx = seg.word_end_idx;
      // fmin/fmax pass over a value that is not a number.
      clip.start_sec = std::fmin(clip.start_sec, s.start_sec);
      clip.end_sec = std::fmax(clip.end_sec, s.end_sec);
      clip.segments.push_back(s);
    }
    if (input.label) {
      std::string_view trimmed = storage::trim_white_space(*input.label);
      // A label of white space only is left unset, so it is not written to the record at all.
      if (!trimmed.empty()) clip.label = std::string(trimmed);
    }
    out.push_back(std::move(clip));
  }
  return out;
}

Result<std::vector<ClipPayload>> patch_ai_clips_record(const storage::Database& db, std::string_view project_id,
                                                       const std::vector<McpAiClipInput>& inputs,
                                                       McpAiClipsPatchMode mode) {
  return db.transaction([&](sql::Connection& c) -> Result<std::vector<ClipPayload>> {
    auto words = HX_TRY(read_range_words(c, project_id));
    // Read in both modes, so an overwrite fails too when the stored record cannot be read.
    auto stored = HX_TRY(read_ai_clips(c, project_id));
    const bool append = mode == McpAiClipsPatchMode::Append;
    // Needs `stored` intact, so it must run before the list is moved from below. An overwrite
    // skips the numbering step and starts at 0.
    auto built = HX_TRY(validate_ai_clips(words, inputs, append ? HX_TRY(next_clip_number(stored, inputs.size())) : 0));
    std::vector<ClipPayload> list;
    if (append) {
      list = std::move(stored);
      list.insert(list.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
    } else {
      list = std::move(built);
    }
    HX_TRY_STATUS(write_ai_clips(c, project_id, list));
    return list;
  });
}

namespace {

// The JSON objects of a clip and of a clip list (members in declared order,
// absent label and word indices left out).
Ordered clip_to_json(const ClipPayload& clip) {
  // Starting as an array makes an empty list come out as [], the form the list reader expects,
  // also for a clip list without clips.
  Ordered segments = Ordered::array();
  for (const auto& s : clip.segments) {
    Ordered o;
    o["orderIndex"] = s.order_index;
    o["startSec"] = s.start_sec;
    o["endSec"] = s.end_sec;
    if (s.word_start_idx) o["wordStartIdx"] = *s.word_start_idx;
    if (s.word_end_idx) o["wordEndIdx"] = *s.word_end_idx;
    segments.push_back(std::move(o));
  }
  Ordered o;
  o["index"] = clip.index;
  o["startSec"] = clip.start_sec;
  o["endSec"] = clip.end_sec;
  if (clip.label) o["label"] = *clip.label;
  o["segments"] = std::move(segments);
  return o;
}

Ordered clips_to_json(const std::vector<ClipPayload>& clips) {
  Ordered out = Ordered::array();
  for (const auto& c : clips) out.push_back(clip_to_json(c));
  return out;
}

}  // namespace

std::string write_ai_clips_json(std::string_view project_id, const std::vector<ClipPayload>& clips) {
  Ordered o;
  o["projectId"] = std::string(project_id);
  o["clips"] = clips_to_json(clips);
  return json::pretty(o);
}

std::optional<std::string> format_timestamped_cue(const WordCue& word) {
  if (word.deleted) return std::nullopt;
  std::uint64_t seconds = 0;
  // A negative start and one that is not a number count as 0; a start past
  // the unsigned 64-bit range saturates.
  if (word.start > 0) {
    // The cast is undefined for a double outside the target range, so the limit is tested first.
    // It is written as 2^64 because the largest 64-bit integer has no exact double.
    const double floored = std::floor(word.start);
    seconds = floored >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(floored);
  }
  // A start of 3725.9 is floored to 3725 and shown as "[62:05]".
  return fmt::format("[{}:{:02}] {}", seconds / 60, seconds % 60, word.text);
}

std::string timestamped_transcript(const std::vector<WordCue>& words) {
  std::string out;
  for (const auto& w : words) {
    auto cue = format_timestamped_cue(w);
    if (!cue) continue;
    // Tests the output rather than the position, so deleted words at the beginning leave no
    // leading blank. A deleted word, "a" at 1 and "b" at 62.5 give "[0:01] a [1:02] b".
    if (!out.empty()) out += ' ';
    out += *cue;
  }
  return out;
}

}  // namespace hx::mcp
