/*
 * Runs tables of inputs through the glob compiler and the URL parser. Both return either a value
 * or an error with a text, so each loop first asserts which of the two it got and only then reads
 * it. The error texts are compared word for word, so rewording one in the code breaks these tests.
 */
#include <gtest/gtest.h>

#include "platform/shell/glob.h"
#include "platform/shell/url.h"

namespace hx::shell {
namespace {

TEST(Glob, MatchesWholeTextsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "", false},
      {"http://*", "http://a/b/c", true},
      {"http://*", "https://a", false},
      {"https://*", "https://", true},
      {"*", "", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a]x", "zx", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"*.localhost", "a.localhost", true},
      {"a**b", "ab", true},
      {"mailto:*", "mailto:x@y", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    // A failed ASSERT leaves the test here, before g is dereferenced without a value.
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(Glob, RefusesBrokenPatternsWithTheirPosition) {
  // Positions count from zero: in ab[cd the bracket is at index 2, and so is the backslash in the
  // next pattern.
  auto unclosed = Glob::compile("ab[cd");
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().text, "Pattern syntax error near position 2: invalid range pattern");
  auto escape = Glob::compile("ab\\");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().text, "Pattern syntax error near position 2: incomplete escape sequence");
  EXPECT_FALSE(Glob::compile("[z-a]"));
}

TEST(Url, ParsesTheParts) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const char* href;
  };
  // Scheme and host come out in lower case while the path keeps its case, an empty https path
  // becomes a slash, and outer spaces go. User and password stay in href but not in host, and an
  // IPv6 host keeps its brackets.
  const Case cases[] = {
      {"http://localhost:1420/", "http", "localhost", 1420, "http://localhost:1420/"},
      {"HALVEX://oauth/x", "halvex", "oauth", std::nullopt, "halvex://oauth/x"},
      {"HTTPS://Example.COM/Path", "https", "example.com", std::nullopt, "https://example.com/Path"},
      {"https://example.com", "https", "example.com", std::nullopt, "https://example.com/"},
      {"mailto:someone@example.com", "mailto", std::nullopt, std::nullopt, "mailto:someone@example.com"},
      {"http://[::1]:8080/x", "http", "[::1]", 8080, "http://[::1]:8080/x"},
      {"https://user:pw@kelvra-media.localhost/a?b#c", "https", "kelvra-media.localhost", std::nullopt,
       "https://user:pw@kelvra-media.localhost/a?b#c"},
      {"  hxapp://localhost/index.html  ", "hxapp", "localhost", std::nullopt, "hxapp://localhost/index.html"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->href, c.href) << c.text;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"oauth/x", "relative URL without a base"},         {"", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},       {"http://", "empty host"},
      {"http://localhost:99999/", "invalid port number"}, {"http://localhost:12a/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},           {"http://exa mple.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().text, c.error) << c.text;
  }
}

}  // namespace
}  // namespace hx::shell
