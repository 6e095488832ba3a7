/*
 * Follows recognised tokens on their way to timed words and then to segments. Token times come
 * from the recogniser's timestamps or from an estimate based on character counts, and
 * `words_for_result` chooses between the two. Timed tokens are whole milliseconds; words and
 * segments use seconds. Most tests are tables of small inputs with the complete expected output,
 * so boundary rules show up as exact numbers.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcription/parakeet_tokens.h"

namespace hx::transcription {
namespace {

const std::string B = "\xE2\x96\x81";  // U+2581, the word-start mark
const std::string G = "\xC4\xA0";      // U+0120

OfflineRecognizerResult result(std::vector<std::string> tokens, std::optional<std::vector<float>> ts = std::nullopt,
                               std::optional<std::vector<float>> ds = std::nullopt) {
  // The first and last fields stay empty, so expectations rest on tokens and times alone.
  return {"", std::move(tokens), std::move(ts), std::move(ds), ""};
}

TEST(Tokens, StripWordMarkerRemovesTheThreeMarksInOrderOnce) {
  // Marks are tried in the order U+2581, space, U+0120, and a run of the same mark goes as a
  // whole. There is no second round: in " " + B + "x" the space hides B on its turn, so B remains.
  // Tabs and trailing blanks are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {B + " x", "x"}, {" " + B + "x", B + "x"}, {G + G + "x", "x"}, {B + B + " " + G + "x ", "x "}, {"\tx", "\tx"},
      {B, ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_word_marker(in), out) << in;
}

TEST(Tokens, SecondsToMillisecondsRoundsAndSaturates) {
  // Halves round up: 0.0005 s is 0.5 ms and gives 1. Negative, NaN and huge inputs need their own
  // handling, because converting such a double straight to an unsigned integer is undefined in
  // C++.
  EXPECT_EQ(seconds_to_ms(1.2345), 1235u);
  EXPECT_EQ(seconds_to_ms(0.0005), 1u);
  EXPECT_EQ(seconds_to_ms(-3.0), 0u);
  EXPECT_EQ(seconds_to_ms(std::nan("")), 0u);
  EXPECT_EQ(seconds_to_ms(1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST(Tokens, TimestampsUsableOnlyWhenTheyMoveOrHaveDurations) {
  struct Case {
    const char* name;
    OfflineRecognizerResult r;
    std::optional<std::vector<TimedToken>> expected;
  };
  // With durations, an end is start plus duration: 500 + 200 = 700. Without them it is the next
  // start, or 20 ms after the start when none follows. Skipped special tokens still count as
  // positions: "a" at position 1 starts at 500 and ends at 900, the time of the special token
  // after it.
  const std::vector<Case> cases = {
      {"absent", result({"a"}), std::nullopt},
      {"all zero", result({"a", "b"}, std::vector<float>{0, 0}), std::nullopt},
      {"all equal", result({"a", "b"}, std::vector<float>{0.5f, 0.5f}), std::nullopt},
      {"equal with durations", result({"a", "b"}, std::vector<float>{0.5f, 0.5f}, std::vector<float>{0.2f, 0.3f}),
       std::vector<TimedToken>{{"a", 500, 700}, {"b", 500, 800}}},
      {"next start, last gets 20 ms", result({"a", "b"}, std::vector<float>{1.0f, 1.2345f}),
       std::vector<TimedToken>{{"a", 1000, 1235}, {"b", 1235, 1255}}},
      {"special tokens skipped, positions kept", result({" <|en|> ", "a", "<|>"}, std::vector<float>{0.1f, 0.5f, 0.9f}),
       std::vector<TimedToken>{{"a", 500, 900}}},
      {"a token past the list starts at 0", result({"a", "b", "c"}, std::vector<float>{0.5f, 0.9f}),
       std::vector<TimedToken>{{"a", 500, 900}, {"b", 900, 920}, {"c", 0, 20}}},
      {"only special tokens", result({"<|x|>"}, std::vector<float>{0.5f, 1.0f}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(words_from_timestamps(c.r), c.expected) << c.name;
}

TEST(Tokens, EstimatedTimesSpreadOverChunksByCharacters) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<TimedToken> expected;
  };
  // Words share a chunk by character count: 2/7 of 2000 ms is 571. A chunk whose closing mark is
  // not later than its start lasts 2 s, whatever it holds: one word gets 1000 to 3000, two equal
  // words get 1000 ms each.
  const std::vector<Case> cases = {
      // Five tokens, two words: tail chunk max(0.4 × 5, 1.0) = 2.0 s; "hi" has 2 of 7 characters.
      {"tail chunk", {B + "h", "i", B + "th", "er", "e"}, {{" hi", 0, 571}, {" there", 571, 2000}}},
      {"closing mark not later than the start",
       {"<|1.00|>", B + "a", B + "b", "<|0.50|>"},
       {{" a", 1000, 2000}, {" b", 2000, 3000}}},
      {"marks bound a chunk", {"<|2.0|>", B + "ab", "<|3.0|>"}, {{" ab", 2000, 3000}}},
      {"non-number marks are dropped", {"<|en|>", B + "x"}, {{" x", 0, 1000}}},
      {"an equal closing mark is not later", {"<|1.0|>", B + "x", "<|1.0|>"}, {{" x", 1000, 3000}}},
      {"nothing left after stripping", {B, " "}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_word_times(c.tokens), c.expected) << c.name;
}

TEST(Tokens, WordsJoinAtTheThreeMarks) {
  // A token without a mark continues the current word, so "lo" extends "Hel" to 200 ms. The marks
  // are removed from the finished words, and times become seconds.
  const std::vector<TimedToken> tokens = {
      {B + "Hel", 0, 100}, {"lo", 100, 200}, {" world", 300, 400}, {G + "again", 500, 600}, {B, 600, 900}};
  const auto words = tokens_to_words(tokens);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], (TranscriptWord{"Hello", 0.0, 0.2}));
  EXPECT_EQ(words[1], (TranscriptWord{"world", 0.3, 0.4}));
  // A lone mark joins no word but extends the one before it.
  EXPECT_EQ(words[2], (TranscriptWord{"again", 0.5, 0.9}));
}

TEST(Tokens, WordEndsGetTheShortestLengthAndStopAtTheNextStart) {
  // The first word has no length and the next begins 10 ms later, less than the 20 ms minimum, so
  // both rules act on it.
  const auto words = tokens_to_words({{B + "a", 1000, 1000}, {B + "b", 1010, 1500}, {B + "c", 1010, 1600}});
  ASSERT_EQ(words.size(), 3u);
  EXPECT_DOUBLE_EQ(words[0].end_time, 1.01);  // 1.02 cut at the next start
  EXPECT_DOUBLE_EQ(words[1].end_time, 1.5);   // next starts at the same time: overlap kept
  EXPECT_DOUBLE_EQ(words[2].end_time, 1.6);
}

// In the second check the timestamps 0.5 and 1.0 differ and would be usable, giving 500 to 1000.
// The expected 0 to 1000 is the estimate: one token, max(0.4 × 1, 1.0) = 1 s.
TEST(Tokens, WordsForResultPrefersDurationsThenEstimates) {
  // Durations present: the recogniser's times.
  EXPECT_EQ(words_for_result(result({"a"}, std::vector<float>{0.5f}, std::vector<float>{0.25f})),
            (std::vector<TimedToken>{{"a", 500, 750}}));
  // Timestamps without durations: the estimate wins when it gives something.
  EXPECT_EQ(words_for_result(result({B + "a"}, std::vector<float>{0.5f, 1.0f})),
            (std::vector<TimedToken>{{" a", 0, 1000}}));
  EXPECT_TRUE(words_for_result(result({})).empty());
}

TEST(Segments, CutAtSentenceEndsPausesAndTheLastWord) {
  struct Case {
    const char* name;
    std::vector<TranscriptWord> words;
    std::vector<TranscriptSegment> expected;
  };
  // Words are joined with single spaces, and a segment runs from its first word's start to its
  // last word's end. Words left over without closing punctuation, such as "so", still form a final
  // segment. The pause limit is strict: 1.8 - 1 does not cut, 1.81 - 1 does. The ellipsis and the
  // full-width question mark are multi-byte characters and do not count as sentence ends.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"sentence ends",
       {{"Hi.", 0, 1}, {"You!", 1, 2}, {"Why?", 2, 3}, {"so", 3, 4}},
       {{"seg-0", 0, 1, "Hi."}, {"seg-1", 1, 2, "You!"}, {"seg-2", 2, 3, "Why?"}, {"seg-3", 3, 4, "so"}}},
      {"pause of exactly 0.8 s keeps one segment", {{"a", 0, 1}, {"b", 1.8, 2}}, {{"seg-0", 0, 2, "a b"}}},
      {"pause above 0.8 s cuts", {{"a", 0, 1}, {"b", 1.81, 2}}, {{"seg-0", 0, 1, "a"}, {"seg-1", 1.81, 2, "b"}}},
      {"multi-byte punctuation closes nothing",
       {{"wait\xE2\x80\xA6", 0, 1}, {"what\xEF\xBC\x9F", 1, 2}, {"ok.", 2, 3}},
       {{"seg-0", 0, 3, "wait\xE2\x80\xA6 what\xEF\xBC\x9F ok."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(group_segments(c.words), c.expected) << c.name;
}

}  // namespace
}  // namespace hx::transcription
