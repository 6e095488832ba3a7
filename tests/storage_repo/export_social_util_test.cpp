/*
 * Table-driven checks of text helpers: format names, white space, line splitting, missing fields
 * and the builder of timestamped descriptions. No database is involved; each case goes straight
 * from input to expected value. The builder has the most rules: it strips bracketed prefixes and
 * blank lines from the description, reads stamps from the transcript and spreads them, or failing
 * that the clip duration, over the lines that are left.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "storage/export_social_util.h"

namespace hx::storage {
namespace {

TEST(ExportSocialUtil, FormatLabelsAndPlatformKeys) {
  struct Case {
    const char* id;
    const char* label;
    const char* platform;
  };
  // The label doesn't decide the platform: "vertical-short" names two platforms in its label but
  // maps to "tiktok" alone. An id outside the table gives "Unknown" and "unknown" and no error.
  const Case cases[] = {
      {"tiktok", "TikTok", "tiktok"},
      {"youtube", "YouTube", "youtube"},
      {"twitter", "X / Twitter", "twitter"},
      {"instagram", "Instagram", "instagram"},
      {"youtube-shorts", "YouTube Shorts", "youtube-shorts"},
      {"vertical-short", "TikTok / YouTube Shorts", "tiktok"},
      {"vertical-reels", "Reels", "instagram"},
      {"instagram-portrait", "Meta Portrait", "instagram"},
      // Whole, case-sensitive matches only.
      {"TikTok", "Unknown", "unknown"},
      {"", "Unknown", "unknown"},
      {" tiktok", "Unknown", "unknown"},
      {"youtube-short", "Unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_label(c.id), c.label) << c.id;
    EXPECT_EQ(platform_key(c.id), c.platform) << c.id;
  }
}

TEST(ExportSocialUtil, BlankMeansOnlyUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
  };
  // White space is judged by code point, so no-break and ideographic spaces count. In the last
  // case the single byte A0 isn't U+00A0, which takes two bytes in UTF-8 (C2 A0).
  const Case cases[] = {
      {"", true},
      {" \t\n\v\f\r", true},
      {"\u0085\u00a0\u1680", true},
      {"\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000", true},
      {"  x  ", false},
      // Not white space: zero width space, byte order mark, next-to-space code points.
      {"\u200b", false},
      {"\ufeff", false},
      {"\u2010", false},
      {"\u001f", false},
      // A malformed byte is content, not white space.
      {std::string(" \xa0 "), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << "[" << c.text << "]";
  EXPECT_EQ(trim_white_space("\u3000 a b \u2029\n"), "a b");
  EXPECT_EQ(trim_white_space_start("\u00a0 a "), "a ");
}

TEST(ExportSocialUtil, SplitLines) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  // A line feed ends a line and doesn't open an empty one, so "a\n" is one line and "" is none.
  // Just one carriage return before a line feed is dropped: "a\r\r\nb" keeps the first.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\rb\r", {"a\rb\r"}},
      {"a\r\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(ExportSocialUtil, MissingSocialFields) {
  struct Case {
    const char* title;
    const char* short_description;
    const char* description;
    const char* hashtags;
    std::vector<std::string> missing;
  };
  // The result names fields in a fixed order: title, description, hashtags. The short description
  // is empty in three cases and isn't reported, nor is the timestamped one, which is emptied for
  // each row below.
  const Case cases[] = {
      {"   ", "", "Some text", "\t\n", {"title", "hashtags"}},
      {"T", "", "D", "#h", {}},
      {"", "", "", "", {"title", "description", "hashtags"}},
      {"T", "S", "\u3000", "#h", {"description"}},
  };
  for (const auto& c : cases) {
    TrovelExportModel row;
    row.social_title = c.title;
    row.social_short_description = c.short_description;
    row.social_description = c.description;
    row.social_hashtags = c.hashtags;
    row.social_description_timestamped = "";
    EXPECT_EQ(missing_social_fields(row), c.missing) << c.title << "|" << c.description << "|" << c.hashtags;
  }
}

TEST(ExportSocialUtil, TimestampedDescriptionBuilder) {
  // Comparisons with NaN are false, so a plain "duration <= 0" test would let it through; the
  // cases expect it to count as no duration.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string description;
    std::string transcript;
    double duration;
    std::string expected;
  };
  // With two or more stamps, line i (from 0) takes the stamp at i * (stamps - 1) / (lines - 1),
  // rounded down: 4 stamps and 3 lines give 0, 1 and 3, hence 0:00, 0:03 and 0:12. Otherwise the
  // seconds run evenly from 0 to the duration: 5 seconds over 3 lines give 0, 2.5 and 5, and 2.5
  // rounds to 3. A lone stamp replaces the duration when that is zero or not a number. A single
  // line takes the first of several stamps, or else 0:00.
  const Case cases[] = {
      {"four stamps spread over three lines", "Intro\n\nMain point\n[0:09] Outro",
       "[0:00] a\n[0:03] b\n[0:07] c\n[0:12] d", 99, "[0:00] Intro\n[0:03] Main point\n[0:12] Outro"},
      {"empty description", "", "[0:01] a\n[0:02] b", 10, ""},
      {"only blank lines and bare stamps", "  \n[0:05]\n\t[Intro]  \n", "[0:01] a\n[0:02] b", 10, ""},
      {"no stamps, spread over the duration", "Intro\n\nOutro", "", 10, "[0:00] Intro\n[0:10] Outro"},
      {"single line without stamps", "Only", "", 30, "[0:00] Only"},
      {"single line with one stamp", "Only", "[0:08] x", 30, "[0:00] Only"},
      {"single line with two stamps takes the first", "Only", "[0:04] x\n[0:09] y", 30, "[0:04] Only"},
      {"no stamps, zero duration", "a\nb\nc", "", 0, "[0:00] a\n[0:00] b\n[0:00] c"},
      {"no stamps, negative duration", "a\nb", "", -5, "[0:00] a\n[0:00] b"},
      {"no stamps, duration not a number", "a\nb", "", nan, "[0:00] a\n[0:00] b"},
      {"one stamp sets the span when there is no duration", "a\nb\nc", "[0:08] x", 0, "[0:00] a\n[0:04] b\n[0:08] c"},
      {"one stamp yields to the duration", "a\nb", "[0:08] x", 20, "[0:00] a\n[0:20] b"},
      {"one stamp with a duration that is not a number", "a\nb", "[0:08] x", nan, "[0:00] a\n[0:08] b"},
      {"halves round away from zero", "a\nb\nc", "", 5, "[0:00] a\n[0:03] b\n[0:05] c"},
      {"no hour field", "a\nb", "", 4500, "[0:00] a\n[75:00] b"},
      {"more stamps than lines skip evenly", "a\nb", "[0:01] p\n[0:02] q\n[0:03] r", 0, "[0:01] a\n[0:03] b"},
      {"more lines than stamps share", "a\nb\nc\nd\ne", "[0:10] p\n[0:20] q", 0,
       "[0:10] a\n[0:10] b\n[0:10] c\n[0:10] d\n[0:20] e"},
      {"stamps keep line order", "a\nb", "[0:30] p\n[0:10] q", 0, "[0:30] a\n[0:10] b"},
      {"seconds above 59 and plus signs", "a\nb\nc", "[0:75] p\n[+1:05] q\n[1:5] r", 0, "[1:15] a\n[1:05] b\n[1:05] c"},
      {"pieces are not trimmed, the inside is", "a\nb", "[ 1:05 ] p\n[1: 05] q\n[0:07] r", 0, "[1:05] a\n[0:07] b"},
      {"lines that give no stamp", "a\nb",
       "[1:05:00] d\n[-1:05] e\n[1:05.5] f\n[:05] g\n1:05 h\nx [0:09]\n[0:01] ok\n[0:02] ok", 0, "[0:01] a\n[0:02] b"},
      {"any bracketed prefix is removed", "[Hook] Welcome\n[note without end\n   [0:02]   Hello  ", "", 0,
       "[0:00] Welcome\n[0:00] [note without end\n[0:00] Hello"},
      {"carriage returns before line feeds are dropped", "a\r\nb\r\n", "", 10, "[0:00] a\n[0:10] b"},
      {"a stamp too large for 64 bits is no stamp", "a\nb", "[18446744073709551616:00] x\n[0:01] y\n[0:02] z", 0,
       "[0:01] a\n[0:02] b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_timestamped_description(c.description, c.transcript, c.duration), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace hx::storage
