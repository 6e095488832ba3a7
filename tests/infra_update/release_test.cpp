/*
 * Follows an update answer from its JSON text to the download picked for a platform, and checks
 * the request address that asks for it. read_release turns the text into a release, with the date
 * already in display form; choose_download then takes that release and the ordered list from
 * platform_keys. Error texts are compared in full, so a change of wording or position breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include "infra/update/endpoint.h"
#include "infra/update/release.h"

namespace hx::infra::update {
namespace {

// The hour loses its leading zero, the offset gains seconds, and the fraction drops trailing zeros
// but keeps at least one digit: .250 becomes .25 and a missing fraction becomes .0. Digits past
// the ninth are cut, not rounded.
TEST(ReleaseDate, IsShownWithOffsetSecondsAndShortFraction) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2025-06-01T12:00:00Z", "2025-06-01 12:00:00.0 +00:00:00"},
      {"2025-06-01T09:05:07.250+02:00", "2025-06-01 9:05:07.25 +02:00:00"},
      {"2024-02-29t00:00:00.000000001-05:30", "2024-02-29 0:00:00.000000001 -05:30:00"},
      {"2025-12-31 23:59:59.1234567891z", "2025-12-31 23:59:59.123456789 +00:00:00"},
      {"2025-01-01T00:00:00-00:00", "2025-01-01 0:00:00.0 +00:00:00"},
  };
  for (const auto& c : cases) {
    auto r = display_date(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Each text breaks one rule: no time, 29 February in a year that is not a leap year, hour 24, no
  // offset, a dot without digits, a one-digit offset hour, and text after the end.
  for (const char* bad : {"2025-06-01", "2025-02-29T00:00:00Z", "2025-06-01T24:00:00Z", "2025-06-01T12:00:00",
                          "2025-06-01T12:00:00.Z", "2025-06-01T12:00:00+2:00", "2025-06-01T12:00:00Zjunk"}) {
    auto r = display_date(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text, "invalid value: string \"" + std::string(bad) + "\", expected an RFC 3339 date-time");
  }
}

TEST(ReleaseAnswer, ReadsEveryMember) {
  auto r = read_release(R"({"version":"26.12.0","notes":"Faster renders","pub_date":"2025-06-01T12:00:00Z",
    "platforms":{"windows-x86_64":{"url":"https://dl.example.test/a.exe","signature":"c2ln","size":42}}})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->version.to_string(), "26.12.0");
  EXPECT_EQ(r->notes, "Faster renders");
  EXPECT_EQ(r->date, "2025-06-01 12:00:00.0 +00:00:00");
  ASSERT_TRUE(r->platforms.has_value());
  const auto& d = r->platforms->at("windows-x86_64");
  EXPECT_EQ(d.url, "https://dl.example.test/a.exe");
  EXPECT_EQ(d.signature, "c2ln");
  EXPECT_EQ(d.size, 42u);

  // Only the version is required; absent members stay empty instead of becoming empty strings.
  auto bare = read_release(R"({"version":"1.0.0"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_FALSE(bare->date.has_value());
}

TEST(ReleaseAnswer, UnreadableAnswersNameTheMemberAndPosition) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The position is that of the outermost closing bracket, not of the faulty value. In
  // {"version":5} the 5 stands in column 12 but column 13 is reported, and the missing signature
  // is placed at the last of three braces, column 77. A trailing newline does not move it, as the
  // second case shows.
  const Case cases[] = {
      {R"({"notes":"x"})", "missing field `version` at line 1 column 13"},
      {"{\n  \"notes\": \"x\"\n}\n", "missing field `version` at line 3 column 1"},
      {R"({"version":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"version":"1.0"})", "unexpected end of input while parsing minor version number at line 1 column 17"},
      {R"([1])", "invalid type: sequence, expected struct RemoteRelease at line 1 column 3"},
      {R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://x.test/a"}}})",
       "missing field `signature` at line 1 column 77"},
      {R"({"version":"2.0.0","url":"not a url","signature":"s"})",
       "invalid value: string \"not a url\", expected a URL: Bad scheme at line 1 column 53"},
  };
  for (const auto& c : cases) {
    auto r = read_release(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().text, c.message) << c.body;
  }
  // A syntax error carries the parser's own position.
  auto syntax = read_release("{\"version\": ");
  ASSERT_FALSE(syntax.has_value());
  // The rest of this message is the parser's wording, so only the line is checked.
  EXPECT_NE(syntax.error().text.find("line 1"), std::string::npos) << syntax.error().text;
}

TEST(ReleaseAnswer, DownloadIsChosenByPlatformKeyThenTopLevelPair) {
  // The order is the preference: the key with the bundle type comes before the plain one, and
  // without a bundle type only the plain one remains.
  auto keys = platform_keys("windows", "x86_64", std::string("nsis"));
  ASSERT_EQ(keys, (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys("windows", "x86_64", std::nullopt), std::vector<std::string>{"windows-x86_64"});

  // The plain entry stands first in the text, so picking the nsis one proves that the order of the
  // keys decides and not the order in the answer.
  auto both = read_release(R"({"version":"2.0.0","platforms":{
      "windows-x86_64":{"url":"https://x.test/plain","signature":"a"},
      "windows-x86_64-nsis":{"url":"https://x.test/nsis","signature":"b"}}})");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(choose_download(*both, keys)->url, "https://x.test/nsis");
  EXPECT_EQ(choose_download(*both, {"windows-x86_64"})->url, "https://x.test/plain");

  auto other =
      read_release(R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x.test/l","signature":"a"}}})");
  // Once a platforms object is present, a failed lookup is reported as such, with every key that
  // was tried, and not as a missing top-level url.
  auto missing = choose_download(*other, keys);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            " None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
            "response `platforms` object");

  // Without a platforms object the keys play no part and the top-level url, signature and size are
  // used.
  auto top = read_release(R"({"version":"2.0.0","url":"https://x.test/t","signature":"s","size":9})");
  auto d = choose_download(*top, keys);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->url, "https://x.test/t");
  EXPECT_EQ(d->size, 9u);
  EXPECT_EQ(choose_download(*read_release(R"({"version":"2.0.0","signature":"s"})"), keys).error().text,
            "the `url` field was not set on the updater response");
  EXPECT_EQ(choose_download(*read_release(R"({"version":"2.0.0","url":"https://x.test/t"})"), keys).error().text,
            "the `signature` field was not set on the updater response");
}

TEST(Endpoint, PlaceholdersAreFilledInBothForms) {
  auto endpoint = app_update_endpoint();
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text;
  // The values are the running version, target, architecture and bundle type, the last one unset
  // at first.
  EndpointValues values{"26.11.1", "windows", "x86_64", std::nullopt};
  EXPECT_EQ(fill_endpoint(*endpoint, values),
            "https://updates.halvex.app/api/app-updates/check/windows/x86_64/26.11.1?channel=stable&product=halvex");
  // %7B and %7D are the percent-encoded braces, the form a placeholder takes once a URL has been
  // normalised. An unset bundle type is written as "unknown".
  EXPECT_EQ(fill_endpoint("https://h.test/%7B%7Btarget%7D%7D/{{arch}}/{{bundle_type}}", values),
            "https://h.test/windows/x86_64/unknown");
  values.bundle_type = "nsis";
  EXPECT_EQ(fill_endpoint("https://h.test/{{bundle_type}}", values), "https://h.test/nsis");
  // An address without a scheme is refused, not completed with a default one.
  EXPECT_FALSE(parse_url("updates.halvex.app/check").has_value());
}

}  // namespace
}  // namespace hx::infra::update
