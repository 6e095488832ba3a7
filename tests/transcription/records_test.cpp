/*
 * Pins the exact text that transcription results, progress reports and errors turn into, and what
 * the recogniser's own JSON may look like. One sample record goes through two JSON routes: a
 * direct writer with a fixed field order, and a generic JSON value whose dump sorts its keys.
 * Expected output is compared as whole strings, so a change in key order, number form or escaping
 * shows up as a failure. Errors are checked as displayed text first and then as general errors
 * carrying a kind. The last test goes the other way and parses JSON into a result.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "transcription/recognizer_result.h"
#include "transcription/records.h"

namespace hx::transcription {
namespace {

TranscriptionResult sample_result() {
  TranscriptionResult r;
  r.text = "Hi \"there\".";
  r.duration_ms = 1500;
  r.processing_time_ms = 12;
  r.engine = "parakeet_local";
  r.provider = "cpu";
  // JSON has no NaN, so this end time has to come out as `null` in both forms, while the whole
  // number 1.0 keeps its decimal part. The quotes inside the second word exercise escaping.
  r.words = {{"Hi", 0.0, 1.0}, {"\"there\".", 1.25, std::nan("")}};
  r.segments = {{"seg-0", 0.0, 1.5, "Hi \"there\"."}};
  return r;
}

TEST(Records, ResultJsonInFieldOrderAndSortedForJobMessages) {
  // The direct writer keeps its own order: `words` comes before `segments`, and a segment starts
  // with its `id`.
  EXPECT_EQ(
      write_transcription_result_json(sample_result()),
      R"({"text":"Hi \"there\".","durationMs":1500,"processingTimeMs":12,"engine":"parakeet_local","provider":"cpu",)"
      R"("words":[{"text":"Hi","startTime":0.0,"endTime":1.0},{"text":"\"there\".","startTime":1.25,"endTime":null}],)"
      R"("segments":[{"id":"seg-0","startTime":0.0,"endTime":1.5,"text":"Hi \"there\"."}]})");
  // The same record through the JSON value: keys are sorted at each level, inside words and
  // segments too, so `endTime` precedes `startTime`.
  EXPECT_EQ(
      json::dump(transcription_result_value(sample_result())),
      R"({"durationMs":1500,"engine":"parakeet_local","processingTimeMs":12,"provider":"cpu",)"
      R"("segments":[{"endTime":1.5,"id":"seg-0","startTime":0.0,"text":"Hi \"there\"."}],"text":"Hi \"there\".",)"
      R"("words":[{"endTime":1.0,"startTime":0.0,"text":"Hi"},{"endTime":null,"startTime":1.25,"text":"\"there\"."}]})");

  // Only the two names are set. The numbers must default to 0, and empty lists must appear as
  // `[]`, not be left out.
  TranscriptionResult empty;
  empty.engine = "whisper_local";
  empty.provider = "cpu";
  EXPECT_EQ(
      write_transcription_result_json(empty),
      R"({"text":"","durationMs":0,"processingTimeMs":0,"engine":"whisper_local","provider":"cpu","words":[],"segments":[]})");
  EXPECT_EQ(
      json::dump(transcription_result_value(empty)),
      R"({"durationMs":0,"engine":"whisper_local","processingTimeMs":0,"provider":"cpu","segments":[],"text":"","words":[]})");
}

TEST(Records, ProgressJsonCarriesNullWithoutAProvider) {
  // A missing provider keeps its key with the value `null`, so the set of keys is the same with
  // and without one.
  EXPECT_EQ(json::dump(transcription_progress_value({"loading", 0, 0, 0.0, std::nullopt})),
            R"({"chunkCount":0,"chunkIndex":0,"phase":"loading","provider":null,"ratio":0.0})");
  // The ratio must stay a double right up to the output: 2.0 / 3.0 prints as 0.6666666666666666,
  // and a detour through float would change the digits.
  EXPECT_EQ(json::dump(transcription_progress_value({"inferencing", 1, 3, 2.0 / 3.0, "cpu"})),
            R"({"chunkCount":3,"chunkIndex":1,"phase":"inferencing","provider":"cpu","ratio":0.6666666666666666})");
}

TEST(Records, ErrorDisplayTexts) {
  // The nested case feeds one error's displayed text into another as its message. Prefixes are
  // simply added, never merged, so "Inference error: " appears twice.
  const std::vector<std::pair<TranscriptionError, std::string>> cases = {
      {TranscriptionError::not_installed(), "Local model is not installed"},
      {TranscriptionError::model_load("Worker lock poisoned"), "Failed to load model: Worker lock poisoned"},
      {TranscriptionError::invalid_audio("Audio has no channels"), "Invalid audio: Audio has no channels"},
      {TranscriptionError::inference("Transcription timed out"), "Inference error: Transcription timed out"},
      {TranscriptionError::inference(TranscriptionError::inference("Model returned no result").display()),
       "Inference error: Inference error: Model returned no result"},
      {TranscriptionError::cancelled(), "Transcription was cancelled"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(Records, ErrorsBecomeHxErrorsWithTheirKindAndDisplayedText) {
  // Failed loading and failed inference share the kind `internal`, so after conversion only the
  // text prefix tells them apart.
  const struct {
    TranscriptionError error;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {TranscriptionError::not_installed(), ErrorKind::not_found, "Local model is not installed"},
      {TranscriptionError::model_load("Worker lock poisoned"), ErrorKind::internal,
       "Failed to load model: Worker lock poisoned"},
      {TranscriptionError::invalid_audio("Audio has no channels"), ErrorKind::invalid_input,
       "Invalid audio: Audio has no channels"},
      {TranscriptionError::inference("Transcription timed out"), ErrorKind::internal,
       "Inference error: Transcription timed out"},
      {TranscriptionError::cancelled(), ErrorKind::cancelled, "Transcription was cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_error(), Error(c.kind, c.text)) << c.text;
}

TEST(RecognizerResult, ReadsTheLibrarysJson) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // The first two cases are used again by index after the loop, so new cases belong after them. In
  // array form, four entries or five are accepted and three are refused; a `null` still fills its
  // place.
  const std::vector<Case> cases = {
      {"full", R"({"lang":"en","tokens":["a"],"text":"a","timestamps":[0.5],"durations":[0.25]})", true},
      {"no times, no lang", R"({"text":"a","tokens":["a"]})", true},
      {"null times, extra keys", R"({"text":"","tokens":[],"timestamps":null,"durations":null,"segment":3})", true},
      {"array form", R"(["a",["a"],[0.5],null])", true},
      {"array form with lang", R"(["a",["a"],null,null,"de"])", true},
      {"no text", R"({"tokens":[]})", false},
      {"no tokens", R"({"text":""})", false},
      {"duplicate key", R"({"text":"a","text":"b","tokens":[]})", false},
      {"wrong type", R"({"text":"a","tokens":"a"})", false},
      {"trailing characters", R"({"text":"a","tokens":[]} x)", false},
      {"short array", R"(["a",["a"],null])", false},
      {"not json", "nope", false},
  };
  // This compares only whether parsing succeeded; the values read are checked below for the first
  // two cases.
  for (const auto& c : cases) EXPECT_EQ(parse_recognizer_result(c.json).has_value(), c.ok) << c.name;

  auto full = parse_recognizer_result(cases[0].json);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->lang, "en");
  EXPECT_EQ(full->timestamps, (std::vector<float>{0.5f}));
  EXPECT_EQ(full->durations, (std::vector<float>{0.25f}));
  auto bare = parse_recognizer_result(cases[1].json);
  // Absent times leave the optional empty, whereas an absent language becomes an empty string.
  EXPECT_FALSE(bare->timestamps);
  EXPECT_EQ(bare->lang, "");
  // The byte 0xFF cannot occur in UTF-8, yet the input is accepted and the byte is replaced by
  // U+FFFD. The literal is split because a hex escape takes in every hex digit after it: `\xFFb`
  // would be read as one escape.
  auto bad_utf8 = parse_recognizer_result(
      "{\"text\":\"a\xFF"
      "b\",\"tokens\":[]}");
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(bad_utf8->text,
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace hx::transcription
