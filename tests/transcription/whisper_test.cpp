/*
 * Checks, on small hand-made inputs, the steps between Whisper's raw results and a finished
 * transcript: cutting the audio into windows, finding the language, timing the words, cleaning out
 * noise and repetition, and merging the windows' words. No model or audio is involved. The
 * cleaning and merging functions edit their vector in place, so the tests hand them local vectors
 * and compare those afterwards, by text alone where the times do not matter.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcription/whisper_genai.h"

namespace hx::transcription {
namespace {

std::vector<std::string> texts(const std::vector<TranscriptWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

std::vector<TranscriptWord> spaced(const std::vector<std::string>& t, double step = 0.5, double length = 0.4) {
  std::vector<TranscriptWord> out;
  for (std::size_t i = 0; i < t.size(); ++i) out.push_back({t[i], i * step, i * step + length});
  return out;
}

TEST(WhisperWindows, FifteenSecondWindowsOverlappingByThree) {
  struct Case {
    std::uint64_t samples;
    std::int32_t rate;
    std::vector<Window> expected;
  };
  // At 16 kHz a window is 15 * 16000 = 240000 samples and the next one starts 12 s, or 192000
  // samples, later. 440000 samples need a third window from 384000, while 432000 end exactly with
  // the second, so no window is added for the overlap alone. No samples, or a rate of zero or
  // less, give no windows.
  const std::vector<Case> cases = {
      {0, 16000, {}},
      {100, 0, {}},
      {100, -16000, {}},
      {240000, 16000, {{0, 240000}}},
      {256000, 16000, {{0, 240000}, {192000, 256000}}},
      {440000, 16000, {{0, 240000}, {192000, 432000}, {384000, 440000}}},
      {432000, 16000, {{0, 240000}, {192000, 432000}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whisper_chunk_windows(c.samples, c.rate), c.expected) << c.samples << "@" << c.rate;
}

TEST(WhisperLanguage, FromLangElseFromTheFirstLanguageToken) {
  struct Case {
    const char* name;
    std::string lang;
    std::vector<std::string> tokens;
    std::optional<std::string> expected;
  };
  // A short `lang` wins after trimming and lower-casing. Otherwise the first token that can be a
  // language code does, which passes over control tokens and over whatever reads as a number, such
  // as 0.00 and nan.
  const std::vector<Case> cases = {
      {"lang upper case with a blank", "DE ", {}, "de"},
      {"language token", "", {"<|startoftranscript|>", " <|fr|>", "<|transcribe|>"}, "fr"},
      {"timestamp and nospeech only", "", {"<|0.00|>", "<|nospeech|>"}, std::nullopt},
      {"seven-letter lang searches the tokens", "english", {"<|en|>"}, "en"},
      {"three letters", "", {"<|YUE|>"}, "yue"},
      {"nan reads as a number", "", {"<|nan|>", "<|es|>"}, "es"},
  };
  for (const auto& c : cases) {
    OfflineRecognizerResult r{"", c.tokens, std::nullopt, std::nullopt, c.lang};
    EXPECT_EQ(detect_whisper_language(r), c.expected) << c.name;
  }
}

TEST(WhisperWords, TimedWordsOrAnEvenSplitOfTheText) {
  // The first word would run from 1.0 to 1.3, but the second starts at 1.01, so its end is cut
  // back to there. The second has no length of its own and ends at the 1.3 already reached.
  OfflineRecognizerResult timed{"", {" a", " b"}, std::vector<float>{1.0f, 1.01f}, std::vector<float>{0.3f, 0.0f}, ""};
  auto words = whisper_words(timed, 12.0);
  ASSERT_EQ(words.size(), 2u);
  // 1.01f merely widened to double is off by about 1e-8 and would miss this tolerance, so the
  // times have to be rounded on the way.
  EXPECT_NEAR(words[0].end_time, 1.01, 1e-9);
  EXPECT_NEAR(words[1].end_time, 1.3, 1e-9);  // the running end carries over

  OfflineRecognizerResult untimed{"one  two\tthree", {}, std::nullopt, std::nullopt, ""};
  words = whisper_words(untimed, 12.0);
  ASSERT_EQ(texts(words), (std::vector<std::string>{"one", "two", "three"}));
  // 12 s over three words is 4 s each, so the second starts at 4.
  EXPECT_DOUBLE_EQ(words[1].start_time, 4.0);
  EXPECT_DOUBLE_EQ(words[2].end_time, 12.0);
  words = whisper_words(untimed, 0.05);
  // A duration of 0.05 s is raised to 0.1 s before it is split.
  EXPECT_DOUBLE_EQ(words[0].end_time, 0.1 / 3);
  EXPECT_TRUE(whisper_words(OfflineRecognizerResult{"  ", {}, {}, {}, ""}, 3.0).empty());
}

TEST(WhisperText, NormalisationTrimsNonAlphanumericsAndLowerCases) {
  // Only the ends are trimmed, which keeps the apostrophe in "don't", and letters outside ASCII
  // count as letters. The Greek word must end in the final sigma U+03C2 and not U+03C3, so
  // lower-casing has to look at a letter's place in the word.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello,", "hello"},
      {"«Ça»", "ça"},
      {"don't", "don't"},
      {"...", ""},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"42!", "42"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_word_text(in), out) << in;
  EXPECT_FALSE(is_speech_text("[music]"));
  EXPECT_FALSE(is_speech_text(" *applause* "));
  EXPECT_TRUE(is_speech_text("music"));
  // Blank text is not taken for noise here.
  EXPECT_TRUE(is_speech_text("  "));
}

TEST(WhisperClean, RepeatedPhrasesCollapseAndLoopsAreCut) {
  auto go = spaced(std::vector<std::string>(10, "go"));
  collapse_repeated_phrases(go);
  // Words 1 to 9 are "go go go" three times over and shrink to one copy of three.
  EXPECT_EQ(go.size(), 4u);  // three kept by length 3, the tenth copied

  auto five = spaced(std::vector<std::string>(5, "go"));
  collapse_repeated_phrases(five);
  // Even a phrase of two words would need six to occur three times, and a single repeated word is
  // left alone.
  EXPECT_EQ(five.size(), 5u);

  // Seven words are never cut, however fast.
  auto seven = spaced({"aaaaaaaaaaaaaaaaaaaa", "b", "c", "d", "e", "f", "g"}, 0.01, 0.01);
  // Over twenty characters in 0.07 s is far above sixty a second, yet nothing is removed.
  clean_transcript_words(seven);
  EXPECT_EQ(seven.size(), 7u);

  // A runaway repetition is reduced to one copy; the noise word goes too.
  auto loop = spaced({"[music]", "well", "say", "yes", "no", "yes", "no", "yes", "no", "yes", "no"}, 0.01, 0.01);
  // Set after the spacing, so the times stay and only the number of characters rises.
  loop[1].text = "wellwellwellwellwellwellwellwellwell";
  clean_transcript_words(loop);
  EXPECT_EQ(texts(loop), (std::vector<std::string>{"wellwellwellwellwellwellwellwellwell", "say", "yes", "no"}));
}

TEST(WhisperClean, ARunawayLoopFasterThanSixtyCharactersASecondCutsTheRest) {
  // After the first collapse the list holds "bell cork" three times in a
  // row; when it came out too fast to be speech, everything after the
  // loop's first repetition goes, the words after it too.
  const std::vector<std::string> input = {"xray", "yell", "alfa", "bell", "cork", "alfa", "bell", "cork", "alfa",
                                          "bell", "cork", "bell", "cork", "bell", "cork", "zulu", "wolf"};
  // Four letters every 0.01 s is 400 characters a second; the default spacing of the slow run
  // gives about 8.
  auto fast = spaced(input, 0.01, 0.01);
  clean_transcript_words(fast);
  EXPECT_EQ(texts(fast), (std::vector<std::string>{"xray", "yell", "alfa", "bell", "cork"}));
  auto slow = spaced(input);
  clean_transcript_words(slow);
  EXPECT_EQ(texts(slow), (std::vector<std::string>{"xray", "yell", "alfa", "bell", "cork", "zulu", "wolf"}));
}

TEST(WhisperMerge, OverlapWordsAreNotDoubled) {
  // Window 2 of a 30 s file at 16 kHz: [12 s, 27 s), own region [13.5, 25.5].
  const Window second{192000, 432000};
  struct Case {
    const char* name;
    std::vector<TranscriptWord> merged;
    std::vector<TranscriptWord> window;
    std::vector<TranscriptWord> expected;
  };
  // In the own region the newcomer of 0.6 s replaces the word of 0.3 s, while one of 0.2 s does
  // not replace one of 0.6 s. In the phrase case the starts differ by 1.2 s, too far for the 0.75
  // s rule, so only the phrase rule applies: "one" begins three matching words and goes, while
  // "two" and "three" have fewer than three words left to match and stay.
  const std::vector<Case> cases = {
      {"own region: the better word replaces its duplicate",
       {{"hello", 14.0, 14.3}},
       {{"Hello,", 14.5, 15.1}},
       {{"Hello,", 14.5, 15.1}}},
      {"own region: a shorter duplicate leaves the merged word",
       {{"hello", 14.0, 14.6}},
       {{"Hello", 14.5, 14.7}},
       {{"hello", 14.0, 14.6}}},
      {"seam: same word within 0.75 s is dropped", {{"so", 12.0, 12.2}}, {{"so", 12.75, 12.8}}, {{"so", 12.0, 12.2}}},
      {"seam: at 0.76 s it is kept",
       {{"so", 12.0, 12.2}},
       {{"so", 12.76, 12.8}},
       {{"so", 12.0, 12.2}, {"so", 12.76, 12.8}}},
      {"seam: a matching three-word phrase within 1.5 s drops its first word",
       {{"one", 11.0, 11.1}, {"two", 11.2, 11.3}, {"three", 11.4, 11.5}, {"x", 11.6, 11.7}, {"y", 11.8, 11.9}},
       {{"one", 12.2, 12.3}, {"two", 12.4, 12.5}, {"three", 12.6, 12.7}},
       {{"one", 11.0, 11.1},
        {"two", 11.2, 11.3},
        {"three", 11.4, 11.5},
        {"x", 11.6, 11.7},
        {"y", 11.8, 11.9},
        {"two", 12.4, 12.5},
        {"three", 12.6, 12.7}}},
      {"outside the window: dropped", {}, {{"late", 28.0, 28.2}}, {}},
  };
  for (const auto& c : cases) {
    auto merged = c.merged;
    const auto& window = c.window;
    merge_window_words(merged, window, second, 16000, 30.0, false);
    EXPECT_EQ(merged, c.expected) << c.name;
  }
  std::vector<TranscriptWord> merged;
  // Both words start after 13.5 s, the middle of the overlap with the second window.
  merge_window_words(merged, {{"a", 14.0, 14.5}, {"b", 14.6, 14.9}}, {0, 240000}, 16000, 30.0, true);
  EXPECT_EQ(merged.size(), 2u);  // the first window takes every word, its overlap too
}

TEST(WhisperMerge, FinalSortDropsNearDuplicates) {
  // Sorted by start, "the" at 1.3 follows "The" at 1.0 by 0.3 s and is dropped despite the
  // capital; the pair 0.5 s apart stays.
  std::vector<TranscriptWord> words = {{"the", 1.3, 1.4}, {"The", 1.0, 1.1}, {"the", 2.0, 2.1}, {"the", 2.5, 2.6}};
  sort_and_dedupe_words(words);
  EXPECT_EQ(words, (std::vector<TranscriptWord>{{"The", 1.0, 1.1}, {"the", 2.0, 2.1}, {"the", 2.5, 2.6}}));
}

}  // namespace
}  // namespace hx::transcription
