/*
 * Turns the recogniser's tokens into timed words and the words into segments. Token times come
 * either from the model (words_from_timestamps) or from an estimate that spreads words over a time
 * span by length (estimate_word_times); words_for_result picks between the two. Both give
 * millisecond tokens that still carry a word-start mark, which tokens_to_words needs to find the
 * word borders before it changes to seconds. group_segments then cuts the word list at pauses and
 * sentence ends.
 */
#include "transcription/parakeet_tokens.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/ascii.h"

namespace hx::transcription {
namespace {

// Timestamps, steps and durations of up to a millisecond count as zero.
constexpr float kTolerance = 0.001f;
constexpr double kFallbackTokenSeconds = 0.02;
constexpr double kShortestWord = 0.02;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Unicode white space at both ends (the ASCII set, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::size_t unicode_space_len(std::string_view s, std::size_t i) {
  // char may be signed, and then a byte such as 0xC2 would be negative and match none of the
  // constants.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Zero stands for both "no space here" and "end of text", and ends the forward loop of
  // trim_unicode.
  if (i >= s.size()) return 0;
  if (is_space(s[i])) return 1;
  if (b(i) == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    if (b(i) == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
    // Third bytes up to 0x8A are U+2000 to U+200A; in valid UTF-8 that byte is at least 0x80, so
    // no lower bound is needed.
    if (b(i) == 0xE2 && b(i + 1) == 0x80 &&
        (b(i + 2) <= 0x8A || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF))
      return 3;
    if (b(i) == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
    if (b(i) == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
  }
  return 0;
}

std::string trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (std::size_t n = unicode_space_len(s, start)) start += n;
  std::size_t end = s.size();
  // Walk back over whole characters.
  while (end > start) {
    // Steps back over continuation bytes to the character's first byte. For "a" followed by
    // U+00A0, end is 3 and k becomes 1; the space is 2 bytes long and reaches end exactly, so end
    // becomes 1.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    if (unicode_space_len(s, k) == end - k) {
      end = k;
    } else {
      break;
    }
  }
  return std::string(s.substr(start, end - start));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes are left out, so a two-byte letter counts once.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

const std::string_view kLowerBlock = "\xE2\x96\x81";  // U+2581
const std::string_view kGDot = "\xC4\xA0";            // U+0120

// True when the token's first bytes are a word-start mark: U+2581, a space or U+0120.
bool begins_word(std::string_view t) {
  return t.starts_with(kLowerBlock) || t.starts_with(" ") || t.starts_with(kGDot);
}

}  // namespace

// Removes the marks that begins_word looks for, repeated ones included. Callers that need to know
// whether a word starts must ask about the original token, since the answer is lost here.
std::string strip_word_marker(std::string_view t) {
  while (t.starts_with(kLowerBlock)) t.remove_prefix(kLowerBlock.size());
  while (t.starts_with(" ")) t.remove_prefix(1);
  while (t.starts_with(kGDot)) t.remove_prefix(kGDot.size());
  return std::string(t);
}

std::uint64_t seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // Written as a negation so that NaN gives 0 as well as negative values do.
  if (!(ms > 0.0)) return 0;
  // This is 2^64, the first double too large for the type; casting it would be undefined, so
  // larger times and infinity stop at the maximum.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Checks the whole grammar by hand first, because from_chars would stop quietly at the first
// foreign character. "5.", ".5" and "1e3" pass; ".", "1e" and "1.5x" give none.
std::optional<double> parse_float_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    // The sign is taken off and applied at the end, since from_chars does not accept a leading
    // plus.
    body.remove_prefix(1);
  }
  const std::string lower = ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return negative ? -INFINITY : INFINITY;
  if (lower == "nan") return std::nan("");
  // Digits with an optional point and exponent; at least one digit.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The text is known to be well formed by now, so the one failure expected from from_chars is a
  // value out of range.
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ptr != body.data() + body.size() && ec != std::errc::result_out_of_range) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset on overflow: infinity or zero by the exponent's sign.
    value = std::strtod(std::string(body).c_str(), nullptr);
  }
  return negative ? -value : value;
}

namespace {

// The trimmed token is "<|" … "|>" (at least 2 bytes); the inside, or none.
std::optional<std::string_view> special_token_inside(std::string_view token) {
  const std::string_view w = trim_ascii(token);
  if (w.size() < 2 || !w.starts_with("<|") || !w.ends_with("|>")) return std::nullopt;
  // "<|>" passes both tests with 3 bytes, and 3 - 4 would wrap round. For "<|0.5|>" the 7 bytes
  // leave 3 from position 2, "0.5".
  if (w.size() < 4) return std::string_view();
  return w.substr(2, w.size() - 4);
}

}  // namespace

std::optional<std::vector<TimedToken>> words_from_timestamps(const OfflineRecognizerResult& result) {
  if (!result.timestamps || result.timestamps->empty()) return std::nullopt;
  const auto& ts = *result.timestamps;
  static const std::vector<float> kNone;
  const auto& ds = result.durations ? *result.durations : kNone;
  const bool some_positive = std::any_of(ts.begin(), ts.end(), [](float t) { return t > kTolerance; });
  bool rising = false;
  for (std::size_t i = 1; i < ts.size(); ++i)
    if (ts[i] - ts[i - 1] > kTolerance) rising = true;
  const bool has_duration = std::any_of(ds.begin(), ds.end(), [](float d) { return d > kTolerance; });
  // Model times are used only when some timestamp is above zero and there is also a rising step or
  // a real duration. All zeros give none, and so does a single 0.5 without durations.
  if (!some_positive || !(rising || has_duration)) return std::nullopt;

  const double tolerance = static_cast<double>(kTolerance);
  std::vector<TimedToken> out;
  for (std::size_t i = 0; i < result.tokens.size(); ++i) {
    const std::string& token = result.tokens[i];
    // The index still advances past a special token, which keeps tokens, timestamps and durations
    // aligned.
    if (special_token_inside(token)) continue;
    const double start = i < ts.size() ? static_cast<double>(ts[i]) : 0.0;
    double end;
    // The end is the token's duration if it has one, else the next timestamp if that is later,
    // else 20 ms on. With no durations, 1.20 followed by 1.52 gives 1200 to 1520 ms.
    if (i < ds.size() && ds[i] > kTolerance) {
      end = start + static_cast<double>(ds[i]);
    } else if (i + 1 < ts.size() && static_cast<double>(ts[i + 1]) > start + tolerance) {
      end = static_cast<double>(ts[i + 1]);
    } else {
      end = start + kFallbackTokenSeconds;
    }
    TimedToken t{token, seconds_to_ms(start), seconds_to_ms(end)};
    // A token lasts at least 1 ms; the test keeps the addition from overflowing at the maximum.
    if (t.start_ms != std::numeric_limits<std::uint64_t>::max()) t.end_ms = std::max(t.end_ms, t.start_ms + 1);
    out.push_back(std::move(t));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Special tokens holding a number are time marks that cut the list into chunks. "<|1.0|>", " hi",
// "<|3.0|>" makes one chunk from 1.0 to 3.0 s, and tokens after it start at 3.0.
std::vector<TimedToken> estimate_word_times(const std::vector<std::string>& tokens) {
  struct Chunk {
    double start, end;
    std::vector<std::string> tokens;
  };
  std::vector<Chunk> chunks;
  double t = 0.0;
  std::vector<std::string> pending;
  for (const auto& token : tokens) {
    if (auto inside = special_token_inside(token)) {
      if (auto x = parse_float_text(*inside)) {
        if (!pending.empty()) {
          // A mark that is not later than the chunk's start cannot be its end, so the chunk is
          // given 2 seconds.
          chunks.push_back({t, *x > t ? *x : t + 2.0, std::move(pending)});
          pending.clear();
        }
        t = *x;
      }
      // Special tokens without a number are dropped and do not end a chunk.
      continue;
    }
    pending.push_back(token);
  }
  if (!pending.empty()) {
    // No closing mark: 0.4 s per token but at least 1 s, so 2 tokens get 1.0 s and 5 get 2.0 s.
    const double len = std::max(0.4 * static_cast<double>(pending.size()), 1.0);
    chunks.push_back({t, t + len, std::move(pending)});
  }

  std::vector<TimedToken> out;
  for (const auto& chunk : chunks) {
    std::vector<std::string> words;
    std::string current;
    for (const auto& token : chunk.tokens) {
      std::string s = strip_word_marker(token);
      if (s.empty()) continue;
      // Asks the original token, because s has already lost its mark.
      if (!current.empty() && begins_word(token)) {
        words.push_back(std::move(current));
        current.clear();
      }
      current += s;
    }
    if (!current.empty()) words.push_back(std::move(current));
    if (words.empty()) continue;
    double total = 0.0;
    // Counting at least 1 per word keeps the total above zero for the division below.
    for (const auto& w : words) total += static_cast<double>(std::max<std::size_t>(char_count(w), 1));
    const double d = std::max(chunk.end - chunk.start, 0.05);
    const double chunk_end = chunk.start + d;
    double cursor = chunk.start;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const double weight = static_cast<double>(std::max<std::size_t>(char_count(words[i]), 1));
      // Time is shared by character count: "hi" and "there" over 1.4 s get 2/7 and 5/7, so 0 to
      // 400 and 400 to 1400 ms. The last word takes the chunk's end itself, so rounding leaves no
      // gap.
      const double e = i + 1 == words.size() ? chunk_end : std::min(chunk_end, cursor + d * weight / total);
      // The leading space is the mark that makes tokens_to_words start a new word; without it the
      // words would run together.
      out.push_back({" " + words[i], seconds_to_ms(cursor), seconds_to_ms(e)});
      cursor = e;
    }
  }
  return out;
}

// Model times win when there are real durations, and the estimate otherwise. Timestamps without
// durations are used only if the estimate finds no words.
std::vector<TimedToken> words_for_result(const OfflineRecognizerResult& result) {
  if (result.durations &&
      std::any_of(result.durations->begin(), result.durations->end(), [](float d) { return d > kTolerance; })) {
    if (auto w = words_from_timestamps(result)) return std::move(*w);
  }
  auto estimated = estimate_word_times(result.tokens);
  if (!estimated.empty()) return estimated;
  if (auto w = words_from_timestamps(result)) return std::move(*w);
  return {};
}

std::vector<TranscriptWord> tokens_to_words(const std::vector<TimedToken>& tokens) {
  std::vector<TranscriptWord> words;
  if (tokens.empty()) return words;
  std::string current;
  std::uint64_t start = tokens.front().start_ms;
  // Not reset between words, so a word can inherit a later end from an earlier token; the last
  // loop cuts it back where the next word starts.
  std::uint64_t running_end = tokens.front().end_ms;
  auto close = [&] {
    words.push_back(
        {trim_unicode(current), static_cast<double>(start) / 1000.0, static_cast<double>(running_end) / 1000.0});
    current.clear();
  };
  for (const auto& token : tokens) {
    std::string s = strip_word_marker(token.text);
    if (s.empty()) {
      // A token of nothing but marks lengthens the running end and starts no word.
      running_end = std::max(running_end, token.end_ms);
      continue;
    }
    // Closing comes before running_end takes in this token, so the finished word does not get the
    // new word's end. " hel" 0 to 200, "lo" 200 to 400 and " you" 500 to 700 ms become "hello" 0.0
    // to 0.4 and "you" 0.5 to 0.7.
    if (!current.empty() && begins_word(token.text)) close();
    if (current.empty()) start = token.start_ms;
    current += s;
    running_end = std::max(running_end, token.end_ms);
  }
  if (!current.empty()) close();
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto& w = words[i];
    // The minimum length is applied first and the cut to the next word second, so a word may end
    // up shorter than 20 ms. The cut needs a later next start, so it cannot leave an empty or
    // negative span.
    if (w.end_time < w.start_time + kShortestWord) w.end_time = w.start_time + kShortestWord;
    if (i + 1 < words.size()) {
      const auto& next = words[i + 1];
      if (next.start_time > w.start_time && w.end_time > next.start_time) w.end_time = next.start_time;
    }
  }
  return words;
}

namespace {

// Appends one segment of the collected words and empties the collection.
void build_segment(std::vector<TranscriptWord>& collected, std::vector<TranscriptSegment>& segments) {
  if (collected.empty()) return;
  TranscriptSegment seg;
  // Numbered by the segments already there, so ids run from seg-0 without gaps.
  seg.id = "seg-" + std::to_string(segments.size());
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i) seg.text += ' ';
    seg.text += collected[i].text;
  }
  seg.start_time = collected.front().start_time;
  seg.end_time = collected.back().end_time;
  segments.push_back(std::move(seg));
  collected.clear();
}

}  // namespace

std::vector<TranscriptSegment> group_segments(const std::vector<TranscriptWord>& words) {
  std::vector<TranscriptSegment> segments;
  std::vector<TranscriptWord> collected;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    // A silence of more than 0.8 s closes the segment before this word is added: an end at 1.0 and
    // a start at 1.9 split, a start at 1.5 does not.
    if (!collected.empty() && w.start_time - collected.back().end_time > 0.8) build_segment(collected, segments);
    collected.push_back(w);
    // Just the last byte is compared, so a word ending in a quotation mark after its full stop
    // does not close the segment.
    const char last = w.text.empty() ? '\0' : w.text.back();
    if (last == '.' || last == '!' || last == '?') {
      build_segment(collected, segments);
    } else if (i + 1 == words.size()) {
      // The last word closes whatever is still collected, so no words are left over after the
      // loop.
      build_segment(collected, segments);
    }
  }
  return segments;
}

}  // namespace hx::transcription
