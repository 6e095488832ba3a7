// The other routes of the local server over real HTTP: 404 and 405, the
// export-change notice route and its sender, the studio-import routes with
// their CORS headers, and the start's bind failure.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "mcp/http/request_checks.h"
#include "mcp/http/studio_import_rules.h"
#include "mcp/notice_sender.h"
#include "server_fixture.h"
#include "support/swapping_name.h"
#include "trovel/data/folders.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Routes = ServerFixture;

// The Routes tests drive the server of ServerFixture through http() or raw sockets and compare
// status, headers and body with fixed expectations. What the notice route accepts is read back
// through notices(), so a test can show both that a good notice landed and that a refused request
// left nothing behind. StudioImportFiles adds a project folder on disk to the same fixture and
// checks what the file route serves from it. The LocalServerStart tests stand apart: they start a
// server of their own to see how the start fails and how shutdown ends service.
TEST_F(Routes, UnknownPathsAndMethods) {
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string allow;
  };
  // The 404 rows are near misses: `/mcpx` shares only a prefix with the MCP path, and a
  // studio-import file path needs exactly two parts after the prefix. The DELETE row names a
  // project with no folder here, yet expects 405 and not 404, so the method is judged before any
  // file is looked up. An empty allow column means the Allow header is not compared.
  const std::vector<Case> cases = {
      {"GET", "/", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"GET", "/mcpx", 404, ""},
      {"GET", "/studio-import/", 404, ""},
      {"GET", "/studio-import/only-one", 404, ""},
      {"GET", "/studio-import/a/b/c", 404, ""},
      {"GET", "/studio-import/health/", 404, ""},
      {"GET", "/mcp/internal/exports-changed", 405, "POST"},
      {"DELETE", "/mcp/internal/exports-changed", 405, "POST"},
      {"OPTIONS", "/mcp/internal/exports-changed", 405, "POST"},
      {"POST", "/studio-import/health", 405, "GET, HEAD, OPTIONS"},
      {"DELETE", "/studio-import/p/clip-trimmed.mp4", 405, "GET, HEAD, OPTIONS"},
      {"PATCH", "/mcp", 405, "GET, POST, DELETE"},
  };
  for (const auto& c : cases) {
    HttpRequest request{.method = c.method, .url = url(c.path)};
    // GET and OPTIONS rows must go out without a body, because the server answers 400 to a body on
    // them, which would hide the 404 or 405 expected here.
    if (c.method == "POST" || c.method == "PATCH") request.body = "{}";
    auto answer = http(request);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (!c.allow.empty()) { EXPECT_EQ(answer.header("allow"), c.allow) << c.method << " " << c.path; }
  }
  // The rows aimed at the notice route with a wrong method must not have recorded a notice.
  EXPECT_TRUE(notices().empty());
}

TEST_F(Routes, ExportsChangedNotices) {
  struct Case {
    std::string body;
    std::string content_type;
    long status;
    std::string prefix;
  };
  // Only `reason` is required: null counts as absent, and the unknown field `at` is ignored.
  // Broken JSON gives 400, while well-formed JSON of the wrong shape gives 422. The last body is a
  // JSON array of 71,684 bytes, which would fail as the wrong type if it were parsed; 413 shows
  // that the size limit acts first.
  const std::vector<Case> cases = {
      {R"({"reason":"mcp"})", "application/json", 204, ""},
      {R"({"projectId":"p1","exportId":"e1","reason":"mcp","at":"2026-01-01"})", "application/json; charset=utf-8", 204,
       ""},
      {R"({"projectId":null,"exportId":"e2","reason":"something-else"})", "application/json", 204, ""},
      {R"({"projectId":"p","exportId":"e"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `reason`"},
      {R"({"reason":"a","reason":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `reason`"},
      {R"({"projectId":5,"reason":"mcp"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type"},
      {R"({"reason":)", "application/json", 400, "Failed to parse the request body as JSON"},
      {R"({"reason":"mcp"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"reason":"mcp"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {"[\"" + std::string(70 * 1024, 'x') + "\"]", "application/json", 413, "Failed to buffer the request body"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {"Content-Type: " + c.content_type};
    if (c.content_type.empty()) headers = {"Content-Type:"};
    auto answer =
        http({.method = "POST", .url = url("/mcp/internal/exports-changed"), .headers = headers, .body = c.body});
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 60);
    // Only the start is compared, since the parser's details follow it. For the 204 rows the
    // prefix is empty and matches any body.
    EXPECT_TRUE(answer.body.starts_with(c.prefix)) << answer.body;
    // The studio-import routes send CORS headers, this route sends none, so a browser page of
    // another origin cannot read its answers.
    EXPECT_FALSE(answer.header("access-control-allow-origin"));
  }
  // Body and content type are those of an accepted row above, so the foreign Origin is the only
  // thing left that can cause the 403.
  auto refused = http({.method = "POST",
                       .url = url("/mcp/internal/exports-changed"),
                       .headers = {"Content-Type: application/json", "Origin: https://evil.example"},
                       .body = R"({"reason":"mcp"})"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden: Origin header is not allowed");

  using Event = trovel::TrovelExportsChangedEvent;
  // Exactly the three accepted bodies are recorded, in the order sent. The null projectId arrives
  // as nullopt, and neither the 4xx rows nor the refused Origin added an entry.
  EXPECT_EQ(notices(),
            (std::vector<Event>{
                {std::nullopt, std::nullopt, "mcp"}, {"p1", "e1", "mcp"}, {std::nullopt, "e2", "something-else"}}));
}

TEST_F(Routes, NoticeSenderReachesTheRoute) {
  // This call is synchronous: the notice is read back on the next line with no wait, so it must be
  // recorded by the time the sender returns.
  mcp::send_exports_changed_notice(mcp::exports_changed_notice_url(handle_->port), {"p9", "e9", "mcp"});
  EXPECT_EQ(notices(), (std::vector<trovel::TrovelExportsChangedEvent>{{"p9", "e9", "mcp"}}));

  // In the background, to the port of HALVEX_MCP_PORT; bounded wait for it to land.
  ScopedEnv port("HALVEX_MCP_PORT", std::to_string(handle_->port));
  mcp::post_exports_changed_in_background({"p10", "e10", "mcp"});
  // At most 300 rounds of 10 ms, about 3 seconds, and the loop ends as soon as the second notice
  // is there.
  for (int i = 0; i < 300 && notices().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This has to be an ASSERT: if the notice never came, the index 1 below would read past the end
  // of the vector.
  ASSERT_EQ(notices().size(), 2u);
  EXPECT_EQ(notices()[1].export_id, "e10");
}

TEST_F(Routes, NoticeSenderGivesUpOnASilentListener) {
  // A listener that accepts connections (the kernel does) and never answers.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The port stays 0 from the zero initialisation, so the kernel picks a free one at bind;
  // getsockname then writes the chosen port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  // The proof is the elapsed time, not a result of the sender. A steady clock is used because a
  // change of the system time cannot disturb it.
  const auto started = std::chrono::steady_clock::now();
  mcp::send_exports_changed_notice(mcp::exports_changed_notice_url(ntohs(addr.sin_port)), {"p", "e", "mcp"});
  // The sender's own bound is about two seconds; far below the 30 s a default client would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ::close(sock);
  // Nobody listening at all: refused at once, nothing else happens.
  mcp::send_exports_changed_notice(mcp::exports_changed_notice_url(ntohs(addr.sin_port)), {"p", "e", "mcp"});
}

TEST_F(Routes, HealthAndPreflights) {
  auto from_editor =
      http({.url = url("/studio-import/health"), .headers = {"Origin: " + std::string(mcp::kWebEditorOrigin)}});
  EXPECT_EQ(from_editor.status, 200);
  EXPECT_EQ(from_editor.body, "ok");
  EXPECT_EQ(from_editor.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(from_editor.header("access-control-allow-origin"), std::string(mcp::kWebEditorOrigin));
  // The answer depends on both of these request headers, so a cache must not reuse it for a
  // request where either differs.
  EXPECT_EQ(from_editor.header("vary"), "Origin, Access-Control-Request-Headers");
  // HEAD is missing here although the Allow header of a 405 names it: browsers need no CORS
  // permission for HEAD.
  EXPECT_EQ(from_editor.header("access-control-allow-methods"), "GET, OPTIONS");
  EXPECT_EQ(from_editor.header("access-control-allow-headers"), "Content-Type, Range");
  // This lets a page from a public address call a loopback one in browsers that ask for such
  // permission.
  EXPECT_EQ(from_editor.header("access-control-allow-private-network"), "true");

  // An unknown origin is not refused, unlike on the notice route. The request gets its 200, but
  // without the allow-origin header the browser keeps the answer from the page.
  auto unrelated = http({.url = url("/studio-import/health"), .headers = {"Origin: https://elsewhere.example"}});
  EXPECT_EQ(unrelated.status, 200);
  EXPECT_FALSE(unrelated.header("access-control-allow-origin"));

  struct Case {
    std::string path;
    std::vector<std::string> headers;
    // nullopt means that the header must be absent from the answer.
    std::optional<std::string> allow_origin;
    std::string allow_headers;
  };
  const std::vector<Case> cases = {
      {"/studio-import/health",
       {"Origin: http://localhost:5173", "Access-Control-Request-Headers: range"},
       "http://localhost:5173",
       "range"},
      {"/studio-import/p1/clip-trimmed.mp4", {"Origin: https://127.0.0.1"}, "https://127.0.0.1", "Content-Type, Range"},
      {"/studio-import/p1/anything.txt", {"Origin: http://[::1]:8080"}, "http://[::1]:8080", "Content-Type, Range"},
      {"/studio-import/p1/clip-trimmed.mp4", {"Origin: http://localhost:"}, std::nullopt, "Content-Type, Range"},
      {"/studio-import/health",
       {"Origin: http://localhost.evil.example", "Access-Control-Request-Headers:  "},
       std::nullopt,
       "Content-Type, Range"},
  };
  for (const auto& c : cases) {
    auto answer = http({.method = "OPTIONS", .url = url(c.path), .headers = c.headers});
    EXPECT_EQ(answer.status, 204) << c.path;
    EXPECT_EQ(answer.header("access-control-allow-origin"), c.allow_origin) << c.path;
    EXPECT_EQ(answer.header("access-control-allow-headers"), c.allow_headers) << c.path;
    EXPECT_EQ(answer.header("access-control-allow-methods"), "GET, OPTIONS");
  }
}

// A GET, HEAD or OPTIONS carrying a body is answered 400 once and the
// connection ends: the body is never read as more requests, however many it
// holds. A length of 0 is no body: the connection stays open.
TEST_F(Routes, ARequestThatTakesNoBodyButCarriesOneIsRefusedOnce) {
  // The Host is one the server accepts, so in the cases that use it the body is the only ground
  // for refusal.
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", handle_->port);
  std::string inner;
  // Each repetition is a complete, valid request. A server that took the body for further requests
  // would answer them too, and the count of answers would exceed 1. With a five-digit port one
  // repetition is 61 bytes, so the body is 1,220,000 bytes long.
  for (int i = 0; i < 20'000; ++i) inner += "GET /studio-import/health HTTP/1.1\r\n" + host + "\r\n";
  const std::string sized = fmt::format("Content-Length: {}\r\n\r\n", inner.size()) + inner;
  // One chunk holds the whole body and a chunk of size 0 ends it. Chunk sizes are written in
  // hexadecimal, hence `{:x}`: 1,220,000 bytes become 129da0.
  const std::string chunked =
      fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
  struct Case {
    std::string what;
    std::string head;  // the request line and Host
    std::string rest;  // headers after Host, the blank line and the body
    std::string status;
    std::size_t answers;
    bool ended;
  };
  const std::string health = "GET /studio-import/health HTTP/1.1\r\n" + host;
  // The foreign Host row gets 403 and not 400, so the Host check comes before the body rule, but
  // the connection must end there as well or the body would be read as requests.
  const std::vector<Case> cases = {
      {"GET with 20,000 requests as its body", health, sized, "400", 1, true},
      {"HEAD with a body", "HEAD /studio-import/health HTTP/1.1\r\n" + host, sized, "400", 1, true},
      {"OPTIONS with a body", "OPTIONS /studio-import/health HTTP/1.1\r\n" + host, sized, "400", 1, true},
      {"GET with a chunked body", health, chunked, "400", 1, true},
      {"GET on the MCP path with a body", "GET /mcp HTTP/1.1\r\n" + host, sized, "400", 1, true},
      {"a foreign Host with a body", "GET /studio-import/health HTTP/1.1\r\nHost: evil.example\r\n", sized, "403", 1,
       true},
      {"GET with a length of 0", health, "Content-Length: 0\r\n\r\n", "200", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own connection, because the server ends most of them.
    const int fd = raw_connect(handle_->port);
    ASSERT_GE(fd, 0);
    // A connection the server keeps open is read for a moment after its
    // expected answers.
    const RawAnswer got = raw_exchange(fd, c.head + c.rest, {}, std::chrono::milliseconds(c.ended ? 3000 : 600));
    ::close(fd);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 " + c.status + " ")) << got.bytes.substr(0, 200);
    EXPECT_EQ(got.answers(), c.answers) << got.bytes;
    EXPECT_EQ(got.ended, c.ended);
    // An answer to HEAD carries no body, so there is no text to look for; the 403 row has a
    // different text.
    if (c.status == "400" && !c.head.starts_with("HEAD")) {
      EXPECT_NE(got.bytes.find("Bad Request: a GET, HEAD or OPTIONS request takes no body"), std::string::npos);
    }
  }
  // After all these refusals the server must still take new connections.
  EXPECT_EQ(http({.url = url("/studio-import/health")}).status, 200);
}

// A refused body ends its own connection only: another client whose port
// number is the same, on another loopback address, keeps its connection.
TEST_F(Routes, ARefusedBodyEndsOnlyItsOwnConnection) {
  const std::string request =
      fmt::format("GET /studio-import/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", handle_->port);
  const int kept = raw_connect(handle_->port, "127.0.0.1");
  ASSERT_GE(kept, 0);
  // TCP tells connections apart by both addresses and both ports, so the second client can bind
  // this same port under another source address. To the server the two peers then differ only in
  // their address.
  const std::uint16_t shared_port = local_port(kept);
  const int refused = raw_connect(handle_->port, "127.0.0.2", shared_port);
  ASSERT_GE(refused, 0) << "a second loopback address with the same port";
  // The first connection is open and served before the refusal.
  auto first = raw_exchange(kept, request, "\r\n\r\nok");
  ASSERT_EQ(first.answers(), 1u) << first.bytes;

  // The header announces 256 MiB (268,435,456 bytes) but only one byte follows; `{{` is the format
  // escape for a single brace. The 413 therefore has to come from the announced length, without
  // waiting for the body.
  auto refusal =
      raw_exchange(refused, fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                        "Content-Length: {}\r\n\r\n{{",
                                        handle_->port, 256u << 20));
  EXPECT_TRUE(refusal.bytes.starts_with("HTTP/1.1 413 ")) << refusal.bytes.substr(0, 200);
  EXPECT_TRUE(refusal.ended);

  // The same descriptor is used again after the refusal. If connections were looked up by peer
  // port alone, this one would have been closed too.
  auto again = raw_exchange(kept, request, "\r\n\r\nok");
  EXPECT_FALSE(again.ended) << again.bytes;
  EXPECT_EQ(again.answers(), 1u) << again.bytes;
  ::close(kept);
  ::close(refused);
}

// A page on a rebound name reaches the server with a foreign Host: every
// route refuses it before anything else, as the MCP endpoint does.
TEST_F(Routes, EveryRouteRefusesAForeignHost) {
  const std::string port = std::to_string(handle_->port);
  // The clip exists, so the 403 for its path below cannot come from a missing file.
  write_file(*trovel::project_data_dir(std::string(32, 'b')) / "clip-trimmed.mp4", "video");
  struct Case {
    std::string method;
    std::string path;
  };
  // `/nothing` would be 404 with a good Host; expecting 403 for it shows that the check runs
  // before routing.
  const std::vector<Case> cases = {
      {"GET", "/studio-import/health"},
      {"OPTIONS", "/studio-import/health"},
      {"GET", "/studio-import/" + std::string(32, 'b') + "/clip-trimmed.mp4"},
      {"POST", std::string(mcp::kExportsChangedPath)},
      {"GET", "/nothing"},
  };
  for (const auto& c : cases) {
    // The first value carries the server's real port, the second none: a matching port does not
    // help a foreign name.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "rebound.example"}) {
      HttpRequest request{.method = c.method, .url = url(c.path), .headers = {"Host: " + host}};
      // The notice is complete and valid, so it would be recorded if the Host check let it
      // through; the empty notices() at the end shows that it was not.
      if (c.method == "POST") {
        request.headers.push_back("Content-Type: application/json");
        request.body = R"({"reason":"mcp"})";
      }
      auto answer = http(request);
      EXPECT_EQ(answer.status, 403) << c.method << " " << c.path << " " << host;
      EXPECT_EQ(answer.body, mcp::kHostNotAllowedText) << c.path;
    }
    // A missing and an empty Host have different texts but share the status 400, so only the
    // status is compared.
    auto plain = http({.method = c.method, .url = url(c.path), .headers = {"Host:"}});
    EXPECT_EQ(plain.status, 400) << c.path;
  }
  EXPECT_TRUE(notices().empty());
  // The other requests of this test all expect a refusal; this one shows that the Host override
  // itself does not break a request.
  EXPECT_EQ(http({.url = url("/studio-import/health"), .headers = {"Host: localhost:" + port}}).status, 200);
}

// Sets up one project folder with files the route must serve and entries it must not: a name
// outside the allow-list, a file one level up, and a directory and a symlink that both bear
// allowed names. The tests change this folder while the server runs.
class StudioImportFiles : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    data_ = *trovel::project_data_dir(kProject);
    fs::create_directories(data_);
    write_file(data_ / "clip-trimmed.mp4", std::string(1000, 'v'));
    write_file(data_ / "clip-thumbnails.ndjson", "{}\n");
    write_file(data_ / ("trovel-studio-import-" + std::string(32, 'a') + ".json"), "{\"a\":1}");
    write_file(data_ / "thumb-0000.jpg", "jpeg");
    write_file(data_ / "notes.txt", "private");
    // Both the symlink below and the path `..%2Fsecret.json` lead to this file, so the word
    // "secret" in an answer would show an escape from the project folder.
    write_file(data_.parent_path() / "secret.json", "secret");
    // The name passes the allow-list, so the route must also check that the entry is a regular
    // file.
    fs::create_directory(data_ / "clip-thumbnails.json");
    // The target exists and is readable: a route that followed the link would answer 200 with its
    // content.
    fs::create_symlink(data_.parent_path() / "secret.json", data_ / "trovel-studio-import.json");
  }

  // 32 hex digits, the strict form of a project id. The route itself takes a looser one:
  // `other-project` gets 404 for its missing file, not 400 for its id.
  static constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
  fs::path data_;
};

TEST_F(StudioImportFiles, ServesOnlyHandOffFiles) {
  const std::string base = "/studio-import/" + std::string(kProject) + "/";
  struct Case {
    std::string path;
    long status;
    std::string content_type;
    std::string body;
  };
  // Escapes are decoded before the name is judged: `clip%2Dtrimmed.mp4` is served, and `..%2F`
  // stays inside one path part and fails as a file name. `has.dot/notes.txt` is wrong in both
  // parts and gets the 400, so the project id is checked first. Absent and forbidden files get the
  // same text, so the answer does not tell which of them exist.
  const std::vector<Case> cases = {
      {base + "clip-trimmed.mp4", 200, "video/mp4", std::string(1000, 'v')},
      {base + "clip-thumbnails.ndjson", 200, "application/x-ndjson; charset=utf-8", "{}\n"},
      {base + "trovel-studio-import-" + std::string(32, 'a') + ".json", 200, "application/json; charset=utf-8",
       "{\"a\":1}"},
      {base + "thumb-0000.jpg", 200, "image/jpeg", "jpeg"},
      {base + "thumb-0001.jpg", 404, "text/plain; charset=utf-8", "file not found"},
      {base + "notes.txt", 404, "text/plain; charset=utf-8", "file not found"},
      {base + "clip-thumbnails.json", 404, "text/plain; charset=utf-8", "file not found"},
      {base + "trovel-studio-import.json", 404, "text/plain; charset=utf-8", "file not found"},
      {base + "..%2Fsecret.json", 404, "text/plain; charset=utf-8", "file not found"},
      {base + "%2e%2e", 404, "text/plain; charset=utf-8", "file not found"},
      {base + "clip%2Dtrimmed.mp4", 200, "video/mp4", std::string(1000, 'v')},
      {"/studio-import/" + std::string(129, 'a') + "/clip-trimmed.mp4", 400, "text/plain; charset=utf-8",
       "invalid project id"},
      {"/studio-import/has.dot/notes.txt", 400, "text/plain; charset=utf-8", "invalid project id"},
      {"/studio-import/other-project/clip-trimmed.mp4", 404, "text/plain; charset=utf-8", "file not found"},
  };
  for (const auto& c : cases) {
    // Each request carries an allowed origin. Without the CORS headers on a 404 or 400, the
    // editor's page would see only a failed request and not the reason.
    auto answer = http({.url = url(c.path), .headers = {"Origin: http://localhost:3000"}});
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.header("content-type"), c.content_type) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
    // Every answer of the route, errors included, carries the CORS headers.
    EXPECT_EQ(answer.header("access-control-allow-origin"), "http://localhost:3000") << c.path;
    EXPECT_EQ(answer.header("access-control-allow-private-network"), "true") << c.path;
  }
}

TEST_F(StudioImportFiles, RangeIsIgnoredAndHeadHasNoBody) {
  const std::string path = "/studio-import/" + std::string(kProject) + "/clip-trimmed.mp4";
  // The first 100 bytes are asked for and all 1000 come back. HTTP lets a server ignore Range; the
  // status 200 without Content-Range tells the client that this is the whole file.
  auto ranged = http({.url = url(path), .headers = {"Range: bytes=0-99"}});
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body.size(), 1000u);
  EXPECT_EQ(ranged.header("content-length"), "1000");
  EXPECT_FALSE(ranged.header("content-range"));

  auto head = http({.method = "HEAD", .url = url(path)});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_TRUE(head.body.empty());

  // The file was served a moment ago. A 404 now shows that each request looks at the disk and not
  // at a remembered copy.
  fs::remove(data_ / "clip-trimmed.mp4");
  EXPECT_EQ(http({.url = url(path)}).status, 404);
}

// The hand-off clip keeps turning into a FIFO and back: every request is
// answered at once, with the clip's bytes or "file not found".
TEST_F(StudioImportFiles, AFileTurningIntoAFifoNeverHoldsARequest) {
  const std::string path = "/studio-import/" + std::string(kProject) + "/clip-trimmed.mp4";
  SwappingName swapping(data_ / "clip-trimmed.mp4");
  // Without a running swap every request would find the plain clip and the test would prove
  // nothing.
  ASSERT_TRUE(swapping.started());
  int served = 0, refused = 0, wrong = 0;
  // Opening a FIFO for reading normally blocks until a writer opens it, so a server that checks
  // the name and then opens it plainly could hang in between. `Connection: close` makes each
  // request start on a new connection.
  const bool at_once = swapping.answers_at_once(400, [&] {
    auto answer = http({.url = url(path), .headers = {"Connection: close"}, .timeout_ms = 5000});
    // The whole body is compared, so a clip cut short by a swap counts as wrong.
    if (answer.status == 200 && answer.body == std::string(1000, 'v'))
      ++served;
    else if (answer.status == 404 && answer.body == "file not found")
      ++refused;
    else
      ++wrong;
  });
  // The swapping has to end before the last request, which expects the clip and accepts no 404.
  swapping.stop();
  EXPECT_TRUE(at_once) << "a request waited on the FIFO";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(served + refused, 400);
  EXPECT_EQ(http({.url = url(path)}).body, std::string(1000, 'v'));
}

// Resident memory of this process in KiB, read from Linux's /proc, or 0 if the line is not there.
// The 6 skips `VmRSS:`; stol then passes over the blanks and stops before the unit, so `VmRSS:
// 12345 kB` gives 12345.
long rss_kib() {
  std::string status = read_file("/proc/self/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

TEST_F(StudioImportFiles, A512MiBFileStreamsWithFlatMemory) {
  constexpr std::uintmax_t kSize = 512ull * 1024 * 1024;
  // The name has to match the allow-list form `clip-studio-<number>-<number>.mp4`, or the route
  // would answer 404.
  const fs::path big = data_ / "clip-studio-1-2.mp4";
  { std::ofstream(big).close(); }
  fs::resize_file(big, kSize);  // sparse: no disk blocks, reads give zeros

  const long before = rss_kib();
  // The client only counts the bytes. If it kept the body, its own 512 MiB would break the memory
  // bound below.
  auto answer = http({.url = url("/studio-import/" + std::string(kProject) + "/clip-studio-1-2.mp4"),
                      .keep_body = false,
                      .timeout_ms = 120000});
  // The growth allowed is 64 * 1024 KiB, that is 64 MiB or an eighth of the file, which leaves
  // room for buffers but not for a copy.
  const long after = rss_kib();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body_bytes, kSize);
  EXPECT_EQ(answer.header("content-length"), std::to_string(kSize));
  // Server and client share this process: neither may have held the file.
  EXPECT_LT(after - before, 64 * 1024) << "RSS grew from " << before << " KiB to " << after << " KiB";
}

TEST(LocalServerStart, BindFailureNamesTheAddressAndTheSystemError) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  // The test's own socket holds this port until after the start is tried, which makes the bind
  // failure certain without relying on a fixed port number.
  const std::uint16_t taken = ntohs(addr.sin_port);

  mcp::LocalHttpServerConfig config;
  config.port = taken;
  config.new_session_server = echo_router;
  auto handle = mcp::start_local_http_server(std::move(config));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().text, fmt::format("MCP HTTP bind failed on 127.0.0.1:{}: Address already in use", taken));
  ::close(sock);
}

TEST(LocalServerStart, PortZeroIsReadBackAndShutdownStopsServing) {
  // No port is set here, so the handle is the only source for the port that was really bound, and
  // both URLs below are built from it.
  mcp::LocalHttpServerConfig config;
  config.new_session_server = echo_router;
  auto handle = mcp::start_local_http_server(std::move(config));
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_NE(handle->port, 0);
  EXPECT_EQ(handle->url, fmt::format("http://127.0.0.1:{}/mcp", handle->port));
  const std::string health = fmt::format("http://127.0.0.1:{}/studio-import/health", handle->port);
  EXPECT_EQ(http({.url = health}).status, 200);
  handle->shutdown();
  EXPECT_TRUE(handle->shutdown_token.is_cancelled());
  // Status 0 means that no HTTP answer came. The same URL gave 200 before the shutdown, so the
  // shutdown is what made the difference.
  EXPECT_EQ(http({.url = health, .timeout_ms = 2000}).status, 0);
}

}  // namespace
}  // namespace hx::test
