/*
 * Checks how `validate_ai_clips` turns clips given as word index ranges into stored clips with
 * times, and which errors it returns. Each test passes a small word list and clips built by
 * `clip()`, then compares the whole payload, the label or the error text.
 */
#include <gtest/gtest.h>

#include "mcp/ai_clips.h"

namespace hx::mcp {
namespace {

McpAiClipInput clip(std::optional<std::string> label, std::vector<McpAiClipSegmentInput> segments) {
  return McpAiClipInput{std::move(label), std::move(segments)};
}

TEST(ValidateAiClips, OneWordTranscript) {
  const std::vector<WordCue> words = {{"only", 1.25, 2.5, true}};
  // The segment {0, 0} names the only word as both its first and last word, so segment and clip
  // both run from 1.25 to 2.5. The 7 passed as the third argument comes back as the payload's
  // first field.
  auto built = validate_ai_clips(words, {clip(std::nullopt, {{0, 0}})}, 7);
  ASSERT_TRUE(built) << built.error().text;
  ASSERT_EQ(built->size(), 1u);
  EXPECT_EQ((*built)[0], (ClipPayload{7, 1.25, 2.5, std::nullopt, {{0, 1.25, 2.5, 0, 0}}}));
  // The end index is inclusive. With one word the valid range is 0..0, so {0, 1} already reaches
  // past the end.
  EXPECT_EQ(validate_ai_clips(words, {clip(std::nullopt, {{0, 1}})}, 0).error().text,
            "Clip 0: word indices out of range (0..0)");
  // With neither words nor clips, the missing transcript is what gets reported.
  EXPECT_EQ(validate_ai_clips({}, {}, 0).error().text,
            "Project has no transcript. Transcribe the range in Halvex first.");
}

TEST(ValidateAiClips, LabelsLoseUnicodeWhiteSpaceAtTheirEnds) {
  const std::vector<WordCue> words = {{"a", 0, 1, false}};
  // Trimming covers non-ASCII spaces, such as the no-break and the ideographic space, and leaves
  // inner spaces alone. A label with nothing left after trimming is stored as no label, the same
  // as one never given.
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  } cases[] = {
      {"\u00a0Hook\u3000", "Hook"}, {" two words\t", "two words"}, {"\u2003 \n", std::nullopt},
      {"", std::nullopt},           {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto built = validate_ai_clips(words, {clip(c.given, {{0, 0}})}, 0);
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)[0].label, c.stored) << c.given.value_or("<none>");
  }
}

}  // namespace
}  // namespace hx::mcp
