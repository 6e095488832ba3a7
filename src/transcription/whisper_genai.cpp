/*
 * Takes Whisper recognition from model loading to a clean word list: it creates the recogniser,
 * plans overlapping windows, turns a window's result into timed words, joins the windows' words
 * and removes looped phrases. The functions share no state; word lists are passed in and changed
 * in place. Words are compared by their normalised text, and an empty one matches nothing. Windows
 * have to be merged in time order, since merging searches only the tail of the list, and sorting
 * belongs after it because merging can append words out of order.
 */
#include "transcription/whisper_genai.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/ascii.h"
#include "core/utf8.h"
#include "transcription/parakeet_tokens.h"
#include "transcription/platform_gpu.h"
#include "transcription/speech_model_check.h"

namespace hx::transcription {
namespace {

// Half of the 3 s overlap in whisper_chunk_windows, so neighbours meet in its middle: windows 0–15
// s and 12–27 s meet at 13.5 s, which is 15 - 1.5 and 12 + 1.5. Changing the overlap means
// changing this too.
constexpr double kSeam = 1.5;
constexpr double kEndTolerance = 0.0001;
constexpr double kShortestWord = 0.02;

// Letter numbers and other numbers count as well as decimal digits, so a word such as "½" does not
// normalise to nothing.
bool is_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "é" counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool all_ascii_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string_view trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Character count decides and duration only breaks ties. Full equality answers false, which leaves
// the word already merged in place.
bool better(std::pair<std::size_t, double> a, std::pair<std::size_t, double> b) {
  return a.first > b.first || (a.first == b.first && a.second > b.second);
}

// The normalised texts of `h` words from `m`, or none when one is empty.
std::optional<std::vector<std::string>> normalized_run(const std::vector<TranscriptWord>& w, std::size_t m,
                                                       std::size_t h) {
  std::vector<std::string> out;
  out.reserve(h);
  // There is no bounds check here: callers make sure that m + h does not pass the end. Refusing
  // empty texts keeps runs of bare punctuation from counting as repeated phrases.
  for (std::size_t k = 0; k < h; ++k) {
    auto n = normalize_word_text(w[m + k].text);
    if (n.empty()) return std::nullopt;
    out.push_back(std::move(n));
  }
  return out;
}

// The caller guarantees that `at` plus the phrase length stays within the list.
bool block_equals(const std::vector<TranscriptWord>& w, std::size_t at, const std::vector<std::string>& phrase) {
  for (std::size_t k = 0; k < phrase.size(); ++k)
    if (normalize_word_text(w[at + k].text) != phrase[k]) return false;
  return true;
}

// Occurrences in a row of the `h` words at `m`, counted over complete blocks.
std::size_t repeats_at(const std::vector<TranscriptWord>& w, std::size_t m, const std::vector<std::string>& phrase) {
  const std::size_t h = phrase.size();
  // The phrase at `m` is the first occurrence. For "a b a b a b a" and a phrase of two the answer
  // is 3; the last "a" is no complete block.
  std::size_t count = 1;
  for (std::size_t at = m + h; at + h <= w.size() && block_equals(w, at, phrase); at += h) ++count;
  return count;
}

}  // namespace

sherpa::OfflineRecognizerConfig whisper_recognizer_config(const WhisperModelPaths& paths, const std::string& provider,
                                                          const std::optional<std::string>& language) {
  sherpa::OfflineRecognizerConfig c;
  c.feat.sample_rate = 16000;
  c.feat.feature_dim = 128;
  c.model.whisper.encoder = paths.encoder;
  c.model.whisper.decoder = paths.decoder;
  c.model.whisper.language = language;
  c.model.whisper.task = "transcribe";
  c.model.whisper.tail_paddings = 300;
  c.model.whisper.enable_token_timestamps = true;
  c.model.whisper.enable_segment_timestamps = false;
  c.model.tokens = paths.tokens;
  c.model.num_threads = 4;
  c.model.provider = provider;
  c.model.debug = false;
  return c;
}

Result<WhisperRecognizer> create_whisper_recognizer(const WhisperModelPaths& paths, const std::string& provider,
                                                    const std::optional<std::string>& language) {
  constexpr std::string_view kNoEngine =
      "Failed to create sherpa-onnx Whisper engine (both DirectML and CPU fallback).";
  // Why the model cannot be tried in this process at all, once known.
  std::optional<std::string> unsafe;
  // A null answer has two meanings. With `unsafe` set, no further provider is tried; without it
  // (no library, a refused model, an exception) the next one may still work.
  auto attempt = [&](const std::string& p) -> const sherpa::c::OfflineRecognizer* {
    if (!sherpa::api()) return nullptr;
    // A model this run has not loaded yet is loaded by the helper first:
    // files the library cannot use would end this process.
    auto checked = check_speech_model(
        whisper_model_check(paths.encoder, paths.decoder, paths.tokens, p, language.value_or(std::string())));
    if (!checked) {
      unsafe = checked.error().text;
      return nullptr;
    }
    if (checked->verdict == SpeechModelVerdict::Fatal) {
      unsafe = fmt::format(
          "The files in {} are not a Whisper model the speech library can load (a test load ended "
          "with {}).",
          utf8::lossy(std::filesystem::path(paths.encoder).parent_path().native()), checked->detail);
      return nullptr;
    }
    if (checked->verdict == SpeechModelVerdict::Refused) return nullptr;
    try {
      return sherpa::create_offline_recognizer(whisper_recognizer_config(paths, p, language));
    } catch (...) { return nullptr; }
  };
  auto refused = [&] { return fail(unsafe ? fmt::format("{} {}", kNoEngine, *unsafe) : std::string(kNoEngine)); };
  // This platform has no DirectML: the attempt counts as failed and the
  // recogniser runs on the CPU, which is what it reports.
  if (provider != "cpu" && directml_available()) {
    if (auto* r = attempt("directml")) return WhisperRecognizer{r, "directml"};
    // The CPU attempt would load the same files, so a fatal or failed check ends the whole
    // creation here.
    if (unsafe) return refused();
  }
  if (auto* r = attempt("cpu")) return WhisperRecognizer{r, "cpu"};
  return refused();
}

// Windows of 15 s start every 12 s. At 16 kHz, 400000 samples give [0, 240000) and [192000,
// 400000). The last window is cut at `n` but is still longer than the overlap, because the one
// before it ended short of `n`. No samples or a rate of zero or below give no windows.
std::vector<Window> whisper_chunk_windows(std::uint64_t n, std::int32_t rate) {
  auto count = [](double v) -> std::uint64_t {
    const double r = std::round(v);
    // Converting a negative double to an unsigned integer is undefined, so negative values become
    // 0 first.
    return r > 0.0 ? static_cast<std::uint64_t>(r) : 0;
  };
  const std::uint64_t window = count(15.0 * rate);
  const std::uint64_t overlap = count(3.0 * rate);
  std::vector<Window> out;
  if (n == 0 || window <= overlap) return out;
  const std::uint64_t step = window - overlap;
  std::uint64_t start = 0;
  for (;;) {
    out.emplace_back(start, std::min(start + window, n));
    if (start + window >= n) break;
    start += step;
    if (start >= n) break;
  }
  return out;
}

// The result's own language field wins; otherwise the first token of the form <|en|> with two or
// three ASCII letters inside is taken.
std::optional<std::string> detect_whisper_language(const OfflineRecognizerResult& result) {
  static const char* const kControl[] = {"nospeech",   "startoflm",    "startofprev",     "translate",
                                         "transcribe", "notimestamps", "endoftranscript", "startoftranscript"};
  const std::string lang = ascii_lower(trim_ascii(result.lang));
  if ((lang.size() == 2 || lang.size() == 3) && all_ascii_letters(lang)) return lang;
  for (const auto& token : result.tokens) {
    const std::string_view t = trim_ascii(token);
    // The length check keeps "<|>" out: it passes both the prefix and the suffix test, but its
    // size minus 4 would wrap around.
    if (t.size() < 4 || !t.starts_with("<|") || !t.ends_with("|>")) continue;
    const std::string inside = ascii_lower(t.substr(2, t.size() - 4));
    if (std::any_of(std::begin(kControl), std::end(kControl), [&](const char* c) { return inside == c; })) continue;
    if (parse_float_text(inside)) continue;
    if ((inside.size() == 2 || inside.size() == 3) && all_ascii_letters(inside)) return inside;
  }
  return std::nullopt;
}

std::vector<TranscriptWord> whisper_words(const OfflineRecognizerResult& result, double d) {
  auto words = tokens_to_words(words_for_result(result));
  if (!words.empty()) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      auto& w = words[i];
      // The minimum length comes first and the next word's start then overrides it: a word at
      // 1.00–1.00 s becomes 1.00–1.02 s, and 1.00–1.01 s if the next starts at 1.01 s. A next word
      // with the same start cuts nothing, as that would leave no duration.
      if (w.end_time < w.start_time + kShortestWord) w.end_time = w.start_time + kShortestWord;
      if (i + 1 < words.size()) {
        const double next = words[i + 1].start_time;
        if (next > w.start_time && next < w.end_time) w.end_time = next;
      }
    }
    return words;
  }
  // No timed word: the text's pieces share the window evenly.
  std::vector<std::string> pieces;
  {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(result.text);
    std::string current;
    for (int32_t i = 0; i < u.length();) {
      const UChar32 c = u.char32At(i);
      i += U16_LENGTH(c);
      if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
        if (!current.empty()) pieces.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before characters are
        // appended again.
        current.clear();
      } else {
        icu::UnicodeString(c).toUTF8String(current);
      }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
  }
  if (pieces.empty()) return {};
  // Three seconds and six pieces give 0.5 s each: 0–0.5, 0.5–1.0 and so on. These times count from
  // zero, while merge_window_words compares against positions in the whole recording, so they need
  // the window's start added before merging.
  const double u = std::max(d, 0.1) / static_cast<double>(pieces.size());
  for (std::size_t j = 0; j < pieces.size(); ++j)
    words.push_back({pieces[j], static_cast<double>(j) * u, static_cast<double>(j + 1) * u});
  return words;
}

// Only the ends are stripped, so "«Don't!»" becomes "don't" and "..." becomes empty. The root
// locale keeps lower-casing independent of the system language; Turkish rules would change "I".
std::string normalize_word_text(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t start = 0, end = u.length();
  while (start < end) {
    const UChar32 c = u.char32At(start);
    if (is_alnum(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    // Steps back by a whole code point, so a surrogate pair is not split.
    const int32_t k = u.moveIndex32(end, -1);
    if (is_alnum(u.char32At(k))) break;
    end = k;
  }
  icu::UnicodeString core = u.tempSubStringBetween(start, end);
  core.toLower(icu::Locale::getRoot());
  std::string out;
  core.toUTF8String(out);
  return out;
}

namespace {

// (characters of the normalised text, duration ≥ 0)
std::pair<std::size_t, double> word_quality(const TranscriptWord& w) {
  const double d = w.end_time - w.start_time;
  return {char_count(normalize_word_text(w.text)), d > 0.0 ? d : 0.0};
}

// Three words in a row as one text, or none near the end of the list or when one of them is only
// punctuation.
std::optional<std::string> phrase_key(const std::vector<TranscriptWord>& words, std::size_t i) {
  if (i + 2 >= words.size()) return std::nullopt;
  auto run = normalized_run(words, i, 3);
  if (!run) return std::nullopt;
  return (*run)[0] + " " + (*run)[1] + " " + (*run)[2];
}

}  // namespace

bool is_non_speech_text(std::string_view text) {
  const std::string_view t = trim_ascii(text);
  if (t.empty()) return false;
  const std::string l = ascii_lower(t);
  auto contains = [](std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
  };
  // Between asterisks the word may stand anywhere ("*soft music*"). In brackets it must be the
  // whole content, except for music: "[silence]" and "[upbeat music]" match, "(long silence)" does
  // not. Empty text counts as speech.
  if (l.front() == '*') {
    if (l.size() >= 3 && l.back() == '*') {
      const std::string_view inner = std::string_view(l).substr(1, l.size() - 2);
      for (std::string_view w : {"music", "applause", "laughter", "silence", "planetro", "blank"})
        if (contains(inner, w)) return true;
    }
  } else if (l.size() > 1 && ((l.front() == '[' && l.back() == ']') || (l.front() == '(' && l.back() == ')'))) {
    const std::string_view inner = trim_ascii(std::string_view(l).substr(1, l.size() - 2));
    for (std::string_view w : {"music", "silence", "applause", "laughter", "inaudible", "blank_audio"})
      if (inner == w) return true;
    return contains(inner, "music");
  }
  // Catches markers left open, such as "[music" or "*music". Plain "music" stays speech, and so
  // does "(music", since round brackets are not among the characters looked for.
  return (contains(l, "music") || contains(l, "planetro")) && l.find_first_of("*[]") != std::string::npos;
}

bool is_speech_text(std::string_view text) { return !is_non_speech_text(text); }

namespace {

void retain_speech_words(std::vector<TranscriptWord>& words) {
  std::erase_if(words, [](const TranscriptWord& w) { return !is_speech_text(w.text); });
}

}  // namespace

void collapse_repeated_phrases(std::vector<TranscriptWord>& words) {
  const std::size_t n = words.size();
  // The shortest collapse needs a two-word phrase three times, which is six words.
  if (n <= 5) return;
  std::vector<TranscriptWord> out;
  std::size_t k = 0;
  while (k < n) {
    bool collapsed = false;
    // Longer phrases are tried first, and only the first copy is kept: "a b a b a b c" becomes "a
    // b c". One word said six times counts as a pair said three times and leaves two.
    for (std::size_t len : {5u, 4u, 3u, 2u}) {
      if (k + 3 * len > n) continue;
      auto phrase = normalized_run(words, k, len);
      if (!phrase) continue;
      const std::size_t reps = repeats_at(words, k, *phrase);
      if (reps < 3) continue;
      for (std::size_t j = 0; j < len; ++j) out.push_back(words[k + j]);
      k += reps * len;
      collapsed = true;
      break;
    }
    if (!collapsed) out.push_back(words[k++]);
  }
  words = std::move(out);
}

void clean_transcript_words(std::vector<TranscriptWord>& words) {
  // Markers go first, because a "[music]" between two copies of a phrase would hide the
  // repetition.
  retain_speech_words(words);
  collapse_repeated_phrases(words);
  const std::size_t n = words.size();
  if (n >= 8) {
    std::size_t characters = 0;
    for (const auto& w : words) characters += char_count(w.text);
    const double span = std::max(words.back().start_time, words.back().end_time) - words.front().start_time;
    // More than 60 characters a second is taken as a sign of looping output. Eight words of five
    // characters within 0.5 s give 40 / 0.5 = 80. The floor of 0.5 s also avoids dividing by zero
    // or a negative span.
    const double rate = static_cast<double>(characters) / std::max(span, 0.5);
    if (rate > 60.0 || std::isnan(rate)) {
      std::optional<std::size_t> loop;
      for (std::size_t m = 0; m < n && !loop; ++m) {
        for (std::size_t h = 2; h <= 5; ++h) {
          if (m + 3 * h > n) continue;
          auto phrase = normalized_run(words, m, h);
          if (!phrase) continue;
          if (repeats_at(words, m, *phrase) >= 3) {
            loop = m;
            break;
          }
        }
      }
      if (loop) {
        const std::size_t m = *loop;
        // The list is cut after the first copy of the shortest phrase that repeats at once, and
        // everything behind it goes, later words included. Without such a phrase only the word at
        // `m` stays.
        std::size_t keep = m + 1;
        for (std::size_t k = 2; k <= 5; ++k) {
          if (m + 2 * k > n) continue;
          auto phrase = normalized_run(words, m, k);
          if (phrase && block_equals(words, m + k, *phrase)) {
            keep = m + k;
            break;
          }
        }
        words.resize(keep);
      }
    }
  }
  // Collapsing can line up a new repetition: "a b a b a b c a b c a b c" first becomes "a b c a b
  // c a b c", and this pass makes it "a b c".
  collapse_repeated_phrases(words);
  retain_speech_words(words);
}

void merge_window_words(std::vector<TranscriptWord>& merged, const std::vector<TranscriptWord>& words, Window window,
                        std::int32_t rate, double total, bool first) {
  // The first window's words go in unfiltered, its overlap included; the next window is checked
  // against them.
  if (first) {
    merged.insert(merged.end(), words.begin(), words.end());
    return;
  }
  const double r = static_cast<double>(rate);
  const double window_start = static_cast<double>(window.first) / r;
  const double window_end = static_cast<double>(window.second) / r;
  // The stretch this window decides on. For 12–27 s of a 60 s recording it is 13.5–25.5 s; a
  // window ending at the recording's end owns everything up to it. The maximum below keeps a very
  // short window from getting an end before its start.
  const double own_start = window.first == 0 ? 0.0 : window_start + kSeam;
  double own_end = std::fabs(window_end - total) < kEndTolerance ? total : window_end - kSeam;
  own_end = std::isnan(own_end) ? own_start : std::max(own_start, own_end);

  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    const double mid = (w.start_time + w.end_time) / 2.0;
    const std::string norm = normalize_word_text(w.text);
    if (mid >= own_start && mid <= own_end) {
      bool found = false;
      const std::size_t n = merged.size();
      // A match is replaced in place when the new word is better. Words of this window added
      // earlier are searched too, so the same word starting twice within 0.8 s becomes one.
      for (std::size_t back = 0; back < std::min<std::size_t>(48, n) && !norm.empty(); ++back) {
        auto& m = merged[n - 1 - back];
        if (normalize_word_text(m.text) == norm && std::fabs(m.start_time - w.start_time) <= 0.8) {
          if (better(word_quality(w), word_quality(m))) m = w;
          found = true;
          break;
        }
      }
      if (!found) merged.push_back(w);
    } else if ((mid >= window_start && mid < own_start) || (mid > own_end && mid <= window_end)) {
      // Here a neighbouring window decides, so the word only fills a gap: it is dropped if already
      // present and never replaces anything. Words whose midpoint lies outside the window reach
      // neither branch and are lost.
      bool drop = false;
      const std::size_t n = merged.size();
      if (!norm.empty()) {
        for (std::size_t back = 0; back < std::min<std::size_t>(96, n); ++back) {
          const auto& m = merged[n - 1 - back];
          if (std::fabs(m.start_time - w.start_time) <= 0.75 && normalize_word_text(m.text) == norm) {
            drop = true;
            break;
          }
        }
      }
      if (!drop) {
        // A word whose time differs by more than 0.75 s can still be a duplicate; if it and the
        // two after it match three merged words starting within 1.5 s, it is dropped.
        if (auto key = phrase_key(words, i)) {
          const std::size_t from = n > 96 ? n - 96 : 0;
          const std::size_t to = n > 2 ? n - 2 : 0;
          for (std::size_t p = from; p < to; ++p) {
            if (std::fabs(merged[p].start_time - w.start_time) <= 1.5 && phrase_key(merged, p) == key) {
              drop = true;
              break;
            }
          }
        }
      }
      if (!drop) merged.push_back(w);
    }
  }
}

void sort_and_dedupe_words(std::vector<TranscriptWord>& words) {
  // Flipping the lower 63 bits of negative values makes integer order follow numeric order. NaN
  // gets a fixed place as well, which the sort needs: with a plain < on doubles a NaN would break
  // its ordering rules.
  auto key = [](double v) {
    std::int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  std::stable_sort(words.begin(), words.end(), [&](const TranscriptWord& a, const TranscriptWord& b) {
    return key(a.start_time) < key(b.start_time);
  });
  std::vector<TranscriptWord> out;
  // Each word is compared with the last one kept, not the last one seen. The same text at 1.0, 1.3
  // and 1.6 s loses the second and keeps the third, which is 0.6 s from the first.
  for (auto& w : words) {
    if (!out.empty()) {
      const std::string last = normalize_word_text(out.back().text);
      if (!last.empty() && last == normalize_word_text(w.text) &&
          std::fabs(out.back().start_time - w.start_time) <= 0.4)
        continue;
    }
    out.push_back(std::move(w));
  }
  words = std::move(out);
}

}  // namespace hx::transcription
