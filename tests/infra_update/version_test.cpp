/*
 * Checks version parsing, the semver order and the exact text of parse errors. Valid texts go
 * through a helper that parses and reports failures, while malformed ones call the parser directly
 * to look at its message.
 */
#include <gtest/gtest.h>

#include "infra/update/version.h"

namespace hx::infra::update {
namespace {

// For texts that must parse. A failure is recorded and a default Version returned, as ASSERT
// cannot be used in a function with a result.
Version v(std::string_view text) {
  auto r = Version::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text);
  return r ? *r : Version{};
}

// Numeric parts compare as numbers, so beta.2 is below beta.11 and 1.2.0 below 1.10.0. A numeric
// identifier ranks below a word, and a pre-release below its release.
TEST(Version, PrecedenceFollowsSemverOrder) {
  // Each entry ranks strictly below the next.
  const char* ordered[] = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0-0",
      "2.0.0",        "26.11.1",       "26.12.0-beta.1",   "26.12.0",
  };
  // Compares the 15 neighbouring pairs in both directions.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(v(ordered[i]), v(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(v(ordered[i + 1]), v(ordered[i])) << ordered[i + 1] << " > " << ordered[i];
  }
}

// Metadata is ignored in comparisons but kept by to_string.
TEST(Version, BuildMetadataTakesNoPartInTheOrder) {
  EXPECT_EQ(v("26.11.1+build.7"), v("26.11.1"));
  EXPECT_FALSE(v("26.11.1+build.7") > v("26.11.1"));
  EXPECT_EQ(v("1.0.0-rc.1+x").to_string(), "1.0.0-rc.1+x");
}

TEST(Version, MalformedTextsAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Nothing is trimmed, so a trailing space is an error. The last number has 20 digits, like the
  // u64 maximum, but is larger.
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"1.0", "unexpected end of input while parsing minor version number"},
      {"1.0.", "unexpected end of input while parsing patch version number"},
      {"v1.0.0", "unexpected character 'v' while parsing major version number"},
      {"01.0.0", "invalid leading zero in major version number"},
      {"1.0.0-", "empty identifier segment in pre-release identifier"},
      {"1.0.0-beta..1", "empty identifier segment in pre-release identifier"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-beta_1", "unexpected character '_' in pre-release identifier"},
      {"1.0.0+", "empty identifier segment in build metadata"},
      {"1.0.0 ", "unexpected character ' ' after patch version number"},
      {"1.0.0.0", "unexpected character '.' after patch version number"},
      {"99999999999999999999.0.0", "value of major version number exceeds u64::MAX"},
  };
  for (const auto& c : cases) {
    auto r = Version::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text, c.message) << c.text;
  }
}

}  // namespace
}  // namespace hx::infra::update
