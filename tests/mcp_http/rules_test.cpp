// The pure rules of the local server: port choice, Host values, loopback
// origins, the studio-import CORS headers, allow-list and content types.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/http/port.h"
#include "mcp/http/request_checks.h"
#include "mcp/http/studio_import_rules.h"
#include "support/test_support.h"

namespace hx::mcp {
namespace {

// Tables of inputs and expected results pin down the functions that the server's routes rely on,
// without starting a server. The list from mcp_allowed_hosts is what check_host compares a Host
// value with; check_host and check_origin give nothing for a pass and a status with a text for a
// refusal. Loopback origins pass both origin rules, while the web editor's origin passes only the
// studio-import one, which also decides whether the CORS headers name the origin.
TEST(McpHttpPort, ReadsAnUnsigned16BitNumberOrFallsBack) {
  // One leading plus and leading zeros are accepted, blanks are not trimmed, and 65536 is one past
  // the largest port. "0" is a valid value and gives 0, not the fallback.
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {std::nullopt, 12742}, {"", 12742},    {"port", 12742}, {"-1", 12742},  {" 8080", 12742},
      {"65536", 12742},      {"+", 12742},   {"+8080", 8080}, {"00080", 80},  {"0", 0},
      {"65535", 65535},      {"++1", 12742}, {"0x10", 12742}, {"80 ", 12742},
  };
  for (const auto& [value, port] : cases) {
    EXPECT_EQ(parse_mcp_http_port(value), port) << (value ? *value : "<unset>");
  }
  {
    // The block ends this setting before the next one is made, so the ScopedEnv objects never
    // overlap.
    test::ScopedEnv env("HALVEX_MCP_PORT", "+8080");
    EXPECT_EQ(mcp_http_port(), 8080);
  }
  {
    // These two bytes are not valid UTF-8; such a value counts as no port and gives the fallback.
    test::ScopedEnv env("HALVEX_MCP_PORT", "\xff\xfe");
    EXPECT_EQ(mcp_http_port(), 12742);
  }
  test::ScopedEnv env("HALVEX_MCP_PORT", std::nullopt);
  EXPECT_EQ(mcp_http_port(), 12742);
}

TEST(McpHttpPort, AllowedHostsAreTheFiveLoopbackValues) {
  // The IPv6 entry has neither brackets nor a port, although a Host header writes it as `[::1]`,
  // so check_host has to take the brackets off before comparing.
  EXPECT_EQ(mcp_allowed_hosts(12742),
            (std::vector<std::string>{"127.0.0.1", "127.0.0.1:12742", "localhost", "localhost:12742", "::1"}));
}

TEST(HostCheck, LoopbackHostsPassWithAnyPortAndCase) {
  const auto allowed = mcp_allowed_hosts(12742);
  struct Case {
    std::optional<std::string> host;
    std::optional<int> status;  // none: accepted
    std::string text;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:12742", {}, ""},
      {"localhost:12742", {}, ""},
      {"localhost", {}, ""},
      {"LOCALHOST:12742", {}, ""},
      {"localhost:9999", {}, ""},
      {"[::1]", {}, ""},
      {"[::1]:8080", {}, ""},
      {"127.0.0.1", {}, ""},
      {"evil.example", 403, "Forbidden: Host header is not allowed"},
      {"evil.example:12742", 403, "Forbidden: Host header is not allowed"},
      {"127.0.0.2:12742", 403, "Forbidden: Host header is not allowed"},
      {"localhost.evil.example", 403, "Forbidden: Host header is not allowed"},
      {"[::2]:12742", 403, "Forbidden: Host header is not allowed"},
      {std::nullopt, 400, "Bad Request: missing Host header"},
      {"", 400, "Bad Request: Invalid Host header"},
      {"localhost:port", 400, "Bad Request: Invalid Host header"},
      {"local host", 400, "Bad Request: Invalid Host header"},
      {"[::1", 400, "Bad Request: Invalid Host header"},
      {"localh\xc3\xb6st", 400, "Bad Request: Invalid Host header encoding"},
  };
  for (const auto& c : cases) {
    auto refused = check_host(c.host, allowed);
    const std::string label = c.host ? *c.host : "<none>";
    // An accepted host has no refusal to look into, so the loop must go on before the dereferences
    // below.
    if (!c.status) {
      EXPECT_FALSE(refused) << label;
      continue;
    }
    ASSERT_TRUE(refused) << label;
    EXPECT_EQ(refused->status, *c.status) << label;
    EXPECT_EQ(refused->text, c.text) << label;
  }
}

TEST(HostCheck, AValueWithAPortAcceptsOnlyThatPort) {
  // There is no bare `localhost` entry here to admit other ports. EXPECT_TRUE means refused: a
  // host without a port does not match an entry that has one.
  const std::vector<std::string> allowed = {"localhost:8080"};
  EXPECT_FALSE(check_host("localhost:8080", allowed));
  EXPECT_TRUE(check_host("localhost:8081", allowed));
  EXPECT_TRUE(check_host("localhost", allowed));
}

TEST(Origins, LoopbackOriginsAndTheEditorOrigin) {
  // Scheme and host are compared in lower case only, which is how browsers write an origin. A
  // single trailing slash is tolerated but a path is not, and a colon must be followed by digits
  // alone. User info before the host, as in `user@localhost`, is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1", true},
      {"http://127.0.0.1:12742/", true},
      {"http://[::1]", true},
      {"https://[::1]:8080", true},
      {"http://[::1]/", true},
      {"http://localhost/", true},
      {"http://localhost:", false},
      {"http://localhost:80a", false},
      {"http://LOCALHOST", false},
      {"HTTP://localhost", false},
      {"http://localhost/app", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.2", false},
      {"http://user@localhost", false},
      {"ftp://localhost", false},
      {"http://[::1]x", false},
      {"http://[::1]:", false},
      {"null", false},
      {"", false},
  };
  for (const auto& [origin, loopback] : cases) EXPECT_EQ(is_loopback_origin(origin), loopback) << origin;
  EXPECT_TRUE(is_allowed_studio_import_origin(kWebEditorOrigin));
  // The editor's origin has to match exactly; the trailing slash allowed for loopback origins is
  // not allowed here.
  EXPECT_FALSE(is_allowed_studio_import_origin(std::string(kWebEditorOrigin) + "/"));
  EXPECT_FALSE(is_allowed_studio_import_origin("https://elsewhere.example"));

  // A missing Origin passes, since clients that are not browsers usually send none.
  EXPECT_FALSE(check_origin(std::nullopt));
  EXPECT_FALSE(check_origin("http://localhost:3000"));
  auto refused = check_origin("https://evil.example");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->text, "Forbidden: Origin header is not allowed");
  // The editor's page reaches only the studio-import routes, not the MCP endpoint.
  EXPECT_TRUE(check_origin(kWebEditorOrigin));
}

TEST(StudioImportCors, HeadersInOrderWithTheOriginOnlyWhenAllowed) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The order is part of the contract: these four come first and the allowed origin, if there is
  // one, is appended last. The index 2 used further down depends on it.
  const Headers base = {
      {"vary", "Origin, Access-Control-Request-Headers"},
      {"access-control-allow-methods", "GET, OPTIONS"},
      {"access-control-allow-headers", "Content-Type, Range"},
      {"access-control-allow-private-network", "true"},
  };
  EXPECT_EQ(studio_import_cors_headers(std::nullopt, std::nullopt), base);
  EXPECT_EQ(studio_import_cors_headers("https://elsewhere.example", std::nullopt), base);

  // The origin is returned just as it was sent, trailing slash included, because a browser
  // compares it with its own origin as text.
  Headers with_origin = base;
  with_origin.emplace_back("access-control-allow-origin", "http://localhost:5173/");
  EXPECT_EQ(studio_import_cors_headers("http://localhost:5173/", std::nullopt), with_origin);

  // Outer blanks are trimmed and the rest is returned unchanged. An empty, blank or non-ASCII
  // request falls back to the default list.
  const std::vector<std::pair<std::optional<std::string>, std::string>> asked = {
      {"range", "range"},
      {"  Range, X-Custom \t", "Range, X-Custom"},
      {"", "Content-Type, Range"},
      {"   ", "Content-Type, Range"},
      {"r\xc3\xa4nge", "Content-Type, Range"},
  };
  for (const auto& [request_headers, answer] : asked) {
    auto headers = studio_import_cors_headers(std::nullopt, request_headers);
    EXPECT_EQ(headers[2].second, answer) << *request_headers;
  }
  // A control byte must not get into a response header: the origin is left out and just the four
  // base headers remain.
  auto bad_origin = studio_import_cors_headers("http://localhost\x01", std::nullopt);
  EXPECT_EQ(bad_origin.size(), 4u);
}

TEST(StudioImportRules, ProjectIds) {
  // 32 digits with both letter cases. The checks below take one away (31), add one (33), and try
  // `g`, which has the right length but is no hex digit.
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  EXPECT_TRUE(is_valid_project_id(hex32));
  EXPECT_FALSE(is_valid_project_id(hex32.substr(1)));
  EXPECT_FALSE(is_valid_project_id(hex32 + "a"));
  EXPECT_FALSE(is_valid_project_id("g123456789abcdef0123456789abcdef"));

  // This rule is looser: 1 to 128 letters, digits, hyphens or underscores. Dots and slashes are
  // refused, so an id cannot lead out of its folder.
  EXPECT_TRUE(is_studio_import_project_id("a"));
  EXPECT_TRUE(is_studio_import_project_id("2f1e-uuid_like-ID"));
  EXPECT_TRUE(is_studio_import_project_id(std::string(128, 'x')));
  EXPECT_FALSE(is_studio_import_project_id(std::string(129, 'x')));
  EXPECT_FALSE(is_studio_import_project_id(""));
  EXPECT_FALSE(is_studio_import_project_id("has.dot"));
  EXPECT_FALSE(is_studio_import_project_id("../up"));
}

TEST(StudioImportRules, AllowListOfHandOffFiles) {
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  const std::string hex64 = hex32 + hex32;
  // Each kind of name has its own digit rule. The v2 clip needs 64 hex digits, so 32 are refused.
  // A plain thumbnail needs exactly four digits, while one with a 32-digit part takes four or five
  // but not three. Letter case counts in the fixed parts and the endings, and a name with a slash
  // is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"clip-trimmed.mp4", true},
      {"Clip-trimmed.mp4", false},
      {"clip-studio-v2-" + hex64 + ".mp4", true},
      {"clip-studio-12-340.mp4", true},
      {"clip-studio-v2-" + hex32 + ".mp4", false},
      {"trovel-studio-import.json", true},
      {"trovel-studio-import-" + hex32 + ".json", true},
      {"trovel-studio-import-" + hex32.substr(1) + ".json", false},
      {"clip-thumbnails.json", true},
      {"clip-thumbnails.ndjson", true},
      {"clip-thumbnails.JSON", false},
      {"clip-thumbnails.NDJSON", false},
      {"clip-thumbnails-" + hex32 + ".json", true},
      {"clip-thumbnails-" + hex32 + ".ndjson", true},
      {"clip-thumbnails-" + hex32 + "0.ndjson", false},
      {"thumb-0000.jpg", true},
      {"thumb-000.jpg", false},
      {"thumb-00000.jpg", false},
      {"thumb-0000.JPG", false},
      {"thumb-" + hex32 + "-0001.jpg", true},
      {"thumb-" + hex32 + "-12345.jpg", true},
      {"thumb-" + hex32 + "-001.jpg", false},
      {"thumb-" + hex32 + "-00a1.jpg", false},
      {"notes.txt", false},
      {"../clip-trimmed.mp4", false},
      {"sub/clip-trimmed.mp4", false},
      {"", false},
  };
  for (const auto& [name, allowed] : cases) EXPECT_EQ(is_allowed_studio_import_file(name), allowed) << name;
}

TEST(StudioImportRules, ContentTypeByEnding) {
  // The type depends on the ending alone, not on the allow-list, so `photo.jpeg` gets one too. The
  // dot belongs to the ending: `.mp4` matches and `mp4` does not, and `.ndjson` is not taken for
  // `.json`. Case matters, so `.JPG` falls back to the general type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trovel-studio-import.json", "application/json; charset=utf-8"},
      {"clip-thumbnails.ndjson", "application/x-ndjson; charset=utf-8"},
      {"clip-trimmed.mp4", "video/mp4"},
      {"thumb-0000.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"thumb-0000.JPG", "application/octet-stream"},
      {".mp4", "video/mp4"},
      {".jpg", "image/jpeg"},
      {"mp4", "application/octet-stream"},
      {"notes.txt", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(studio_import_content_type(name), type) << name;
}

}  // namespace
}  // namespace hx::mcp
