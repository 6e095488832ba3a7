/*
 * Sends media requests down two roads, the in-process scheme handler and the loopback HTTP server,
 * and checks that they follow the same rules for ranges, methods and tokens. A file is first
 * registered, which gives a token; the token goes into an address, and the fixture turns either
 * road's reply into one common Answer. Large files are made once for the suite, while each fixture
 * test has its own registry and server. Other tests press on timing: slow clients, crowds, names
 * that turn into FIFOs, and handlers that must answer from another thread.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "infra/media/byte_range.h"
#include "infra/media/content_rules.h"
#include "infra/media/media_server.h"
#include "infra/media/media_source.h"
#include "mcp_http/http_client.h"
#include "support/fake_app.h"
#include "support/routed_call.h"
#include "support/swapping_name.h"
#include "support/test_support.h"

namespace hx::test {
namespace {
namespace fs = std::filesystem;
using infra::MediaServer;
using infra::MediaSourceRegistry;

// The largest body the scheme is expected to give in one answer; two fixtures sit at exactly this
// size and one byte past it.
constexpr std::uint64_t kCap = 8 * 1024 * 1024;

// The byte at offset i of every patterned fixture.
char pattern(std::uint64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); }

void write_pattern(const fs::path& p, std::uint64_t size) {
  std::string data(size, '\0');
  // The i / 251 term in pattern() keeps the bytes from repeating every 256, as i * 7 alone would,
  // so data read from an offset that is wrong by 256 still shows.
  for (std::uint64_t i = 0; i < size; ++i) data[i] = pattern(i);
  write_file(p, data);
}

// Here from is the place in the file of the body's first byte: an answer to bytes=100-199 is
// compared with pattern(100) onward. An empty body passes, so the size needs a check of its own.
bool holds_pattern(const std::string& body, std::uint64_t from) {
  for (std::uint64_t i = 0; i < body.size(); ++i)
    if (body[i] != pattern(from + i)) return false;
  return true;
}

// One answer, from either road, with header names lower-cased.
struct Answer {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

Answer from_scheme(const shell::SchemeResponse& r) {
  Answer a;
  a.status = r.status;
  for (const auto& [k, v] : r.headers) {
    std::string name = k;
    // The cast to unsigned char matters: tolower is undefined for the negative values that a
    // signed char can hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = v;
  }
  a.body.assign(r.body.begin(), r.body.end());
  return a;
}

class MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    write_pattern(*dir_ / "small.bin", 1000);
    write_pattern(*dir_ / "big.mp4", 20'971'520);
    write_file(*dir_ / "empty.bin", "");
    // These two are grown by resize_file and not written, so they read back as zeros and hold no
    // pattern.
    for (auto [name, size] : {std::pair{"exact.bin", kCap}, std::pair{"over.bin", kCap + 1}}) {
      write_file(*dir_ / name, "");
      fs::resize_file(*dir_ / name, size);
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  // Registers a suite file in this test's own registry. If that fails, the failure is recorded and
  // an empty token returned, so the test goes on to its other checks.
  std::string token(const std::string& name) {
    auto r = infra::register_media_path((*dir_ / name).string(), registry_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? r->token : "";
  }

  Answer scheme(const std::string& method, const std::string& uri, std::vector<std::string> headers = {}) {
    shell::SchemeRequest req;
    req.method = method;
    req.uri = uri;
    for (const auto& h : headers) {
      auto colon = h.find(':');
      // Each header is written as "Name: value", and colon + 2 steps over the colon and one space:
      // "Range: bytes=0-" becomes "Range" and "bytes=0-". The space must be there, or the value
      // loses its first character.
      req.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
    }
    return from_scheme(infra::serve_media_request(req, registry_));
  }

  Answer server(const std::string& method, const std::string& url, std::vector<std::string> headers = {}) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    auto r = http(req);
    EXPECT_TRUE(r.error.empty()) << r.error;
    Answer a;
    a.status = r.status;
    for (const auto& [k, v] : r.headers) a.headers[k] = v;
    a.body = std::move(r.body);
    return a;
  }

  // Starts the server on first use and keeps it for the rest of the test, so the port and the
  // secret in its addresses stay the same. Tests that use only the scheme start none.
  MediaServer& media_server() {
    if (!server_) {
      auto s = MediaServer::start(registry_);
      EXPECT_TRUE(s.has_value()) << s.error().text;
      server_ = std::move(*s);
    }
    return *server_;
  }

  static TempDir* dir_;
  MediaSourceRegistry registry_;
  // Declared after registry_, so it is destroyed first: the server goes before the registry it was
  // started with.
  std::unique_ptr<MediaServer> server_;
};
TempDir* MediaTest::dir_ = nullptr;

TEST(MediaRules, ContentTypesByExtensionAndUsableSegments) {
  // Only the part after the last dot of the last path component counts, in either case. So
  // a.tar.gz is judged by gz, .mp4 is a name without an extension, and the dot in /dir.mp4/file
  // belongs to the folder.
  const std::pair<const char*, const char*> types[] = {
      {"a.mp4", "video/mp4"},
      {"a.M4V", "video/mp4"},
      {"clip.MP4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.mov", "video/quicktime"},
      {"a.mkv", "video/x-matroska"},
      {"a.avi", "video/x-msvideo"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.m4a", "audio/mp4"},
      {"a.aac", "audio/aac"},
      {"a.ogg", "audio/ogg"},
      {"a.oga", "audio/ogg"},
      {"a.flac", "audio/flac"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.json", "application/json"},
      {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"},
      {"m.wasm", "application/wasm"},
      {"a.tar.gz", "application/octet-stream"},
      {".mp4", "application/octet-stream"},
      {"mp4", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"/dir.mp4/file", "application/octet-stream"},
      {"/x/y.Json", "application/json"},
  };
  for (auto [name, type] : types) EXPECT_EQ(infra::content_type_for(name), type) << name;

  // Just "." and ".." are special among names made of dots, so "..." and ".hidden" pass. The
  // percent-encoded form of ".." is refused too, so a parent step cannot get through in disguise.
  const std::pair<const char*, bool> segments[] = {
      {"model_v1.2-int8.onnx", true},
      {"..", false},
      {".", false},
      {"", false},
      {"a b", false},
      {"%2e%2e", false},
      {"a\\b", false},
      {"é", false},
      {"...", true},
      {".hidden", true},
  };
  for (auto [seg, ok] : segments) EXPECT_EQ(infra::is_usable_path_segment(seg), ok) << seg;
}

// Every range form, answered by the scheme (at most 8 MiB per answer, a
// large file without Range refused) and by the media server (no bound,
// whole files streamed), which read the same rules.
TEST_F(MediaTest, RangesAnswerAlikeOnTheSchemeAndTheMediaServer) {
  struct Expect {
    long status;
    const char* content_range;  // "<none>" when absent
    // The Content-Length expected; for HEAD it is the length that GET would send, though no body
    // comes.
    std::uint64_t length;
  };
  struct Case {
    const char* file;
    const char* method;
    const char* range;  // null: no Range header
    Expect scheme, server;
    std::uint64_t from = 0;  // the first byte of the body
  };
  const Expect k416_1000{416, "bytes */1000", 0};
  // Some rows traced on the 1000 bytes of small.bin: "-500" means the last 500, so 500-999;
  // "900-2000" is cut at 999; "-1500" asks for more than there is and is refused. Of "0-1,2-3"
  // only the first range is answered, yet "0-1,1-2" is refused, its ranges sharing byte 1. A Range
  // value with non-ASCII bytes counts as no Range at all. On the scheme, "0-" of big.mp4 stops at
  // 8388607, the last byte within the cap.
  const Case cases[] = {
      {"big.mp4",
       "GET",
       "bytes=0-",
       {206, "bytes 0-8388607/20971520", kCap},
       {206, "bytes 0-20971519/20971520", 20'971'520}},
      {"big.mp4",
       "GET",
       "bytes=20000000-",
       {206, "bytes 20000000-20971519/20971520", 971'520},
       {206, "bytes 20000000-20971519/20971520", 971'520},
       20'000'000},
      {"small.bin", "GET", "bytes=100-199", {206, "bytes 100-199/1000", 100}, {206, "bytes 100-199/1000", 100}, 100},
      {"small.bin", "GET", "bytes=-500", {206, "bytes 500-999/1000", 500}, {206, "bytes 500-999/1000", 500}, 500},
      {"small.bin", "GET", "bytes=-1000", {206, "bytes 0-999/1000", 1000}, {206, "bytes 0-999/1000", 1000}},
      {"small.bin", "GET", "bytes=900-2000", {206, "bytes 900-999/1000", 100}, {206, "bytes 900-999/1000", 100}, 900},
      {"small.bin", "GET", "bytes=0-1,2-3", {206, "bytes 0-1/1000", 2}, {206, "bytes 0-1/1000", 2}},
      {"small.bin", "GET", "bytes=-1500", k416_1000, k416_1000},
      {"small.bin", "GET", "bytes=1000-", k416_1000, k416_1000},
      {"small.bin", "GET", "bytes=5-2", k416_1000, k416_1000},
      {"small.bin", "GET", "bytes=-0", k416_1000, k416_1000},
      {"small.bin", "GET", "bytes=0-1,1-2", k416_1000, k416_1000},
      {"small.bin", "GET", "items=0-1", k416_1000, k416_1000},
      {"small.bin", "GET", "bytes=0-\xc3\xa9", {200, "<none>", 1000}, {200, "<none>", 1000}},
      {"small.bin", "GET", nullptr, {200, "<none>", 1000}, {200, "<none>", 1000}},
      {"empty.bin", "GET", "bytes=0-", {416, "bytes */0", 0}, {416, "bytes */0", 0}},
      {"empty.bin", "GET", nullptr, {200, "<none>", 0}, {200, "<none>", 0}},
      {"exact.bin", "GET", nullptr, {200, "<none>", kCap}, {200, "<none>", kCap}},
      {"over.bin", "GET", nullptr, {413, "<none>", 0}, {200, "<none>", kCap + 1}},
      {"big.mp4", "GET", nullptr, {413, "<none>", 0}, {200, "<none>", 20'971'520}},
      {"small.bin", "HEAD", "bytes=100-199", {206, "bytes 100-199/1000", 100}, {206, "bytes 100-199/1000", 100}},
      {"over.bin",
       "HEAD",
       "bytes=0-",
       {206, "bytes 0-8388607/8388609", kCap},
       {206, "bytes 0-8388608/8388609", kCap + 1}},
  };
  auto& srv = media_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.file, c.range ? c.range : "(no range)"));
    const std::string t = token(c.file);
    std::vector<std::string> headers;
    if (c.range) headers.push_back(std::string("Range: ") + c.range);
    const std::pair<Answer, Expect> roads[] = {
        {scheme(c.method, infra::media_url(t), headers), c.scheme},
        {server(c.method, srv.playback_url(t), headers), c.server},
    };
    for (const auto& [a, e] : roads) {
      EXPECT_EQ(a.status, e.status);
      EXPECT_EQ(a.header("content-range"), e.content_range);
      EXPECT_EQ(a.header("accept-ranges"), "bytes");
      EXPECT_EQ(a.header("access-control-allow-origin"), "*");
      EXPECT_EQ(a.header("access-control-expose-headers"), "Accept-Ranges, Content-Length, Content-Range");
      // The body of a 413 is an explanation, so the row's length of 0 does not apply to it, and
      // the remaining checks are skipped for this road only.
      if (e.status == 413) {
        EXPECT_NE(a.body.find("ask for byte ranges"), std::string::npos) << a.body;
        continue;
      }
      EXPECT_EQ(a.header("content-length"), std::to_string(e.length));
      if (std::string(c.method) == "HEAD" || e.status == 416) {
        EXPECT_TRUE(a.body.empty());
      } else {
        EXPECT_EQ(a.body.size(), e.length);
        if (std::string(c.file) != "exact.bin" && std::string(c.file) != "over.bin") {
          EXPECT_TRUE(holds_pattern(a.body, c.from));
        }
      }
      if (e.status == 206 || e.status == 200) {
        EXPECT_EQ(a.header("content-type"),
                  std::string(c.file) == "big.mp4" ? "video/mp4" : "application/octet-stream");
      }
    }
  }
}

TEST_F(MediaTest, MethodsAndPreflightOnBothRoads) {
  const std::string t = token("small.bin");
  auto& srv = media_server();
  for (bool on_server : {false, true}) {
    SCOPED_TRACE(on_server ? "server" : "scheme");
    auto ask = [&](const std::string& method) {
      return on_server ? server(method, srv.playback_url(t)) : scheme(method, infra::media_url(t));
    };
    // A browser sends OPTIONS ahead of a cross-origin request it does not count as simple, and
    // goes on only if the answer allows the method and the headers.
    Answer pre = ask("OPTIONS");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("access-control-allow-methods"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "Range, Content-Type");
    EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
      Answer a = ask(method);
      EXPECT_EQ(a.status, 405) << method;
      EXPECT_EQ(a.body, "method not allowed") << method;
      // Refusals carry this header too; without it a browser would not let a page from another
      // origin read the status or the text.
      EXPECT_EQ(a.header("access-control-allow-origin"), "*") << method;
    }
  }
}

TEST_F(MediaTest, SchemeTokensAndPaths) {
  const std::string t = token("small.bin");
  struct Case {
    std::string uri;
    long status;
    std::string body;  // for errors; empty: the file
  };
  // The token is the first segment that is not empty, so a doubled slash does no harm. The query
  // is dropped, and for a token that names a file the rest of the path is ignored, even with ".."
  // in it. The https form of the address is read in the same way.
  const Case cases[] = {
      {"kelvra-media://localhost/", 404, "missing media token"},
      {"kelvra-media://localhost//", 404, "missing media token"},
      {"kelvra-media://localhost", 404, "missing media token"},
      {"kelvra-media://localhost/0123456789abcdef0123456789abcdef", 404, "unknown media token"},
      {"kelvra-media://localhost/" + t + "?v=1", 200, ""},
      {"kelvra-media://localhost//" + t + "/any/../more", 200, ""},
      {"https://kelvra-media.localhost/" + t, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Answer a = scheme("GET", c.uri);
    EXPECT_EQ(a.status, c.status);
    if (c.body.empty()) {
      EXPECT_EQ(a.body.size(), 1000u);
    } else {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.header("content-type"), "text/plain");
      EXPECT_EQ(a.header("content-length"), std::to_string(c.body.size()));
    }
  }
}

// A token whose file gave way to a folder serves files inside it by usable
// segments only, and never a file that a link inside leads out to.
TEST_F(MediaTest, SchemeFolderTokensRefuseEscapes) {
  TempDir d;
  write_file(d / "outside.txt", "secret");
  write_file(d / "media/clip.mp4", "");
  auto reg = infra::register_media_path((d / "media/clip.mp4").string(), registry_);
  ASSERT_TRUE(reg.has_value());
  const std::string base = infra::media_url(reg->token);
  // Registration accepts only files, so the token is made for a file first, and a folder then
  // takes over its name.
  fs::remove(d / "media/clip.mp4");
  // The name is gone at this point, and the bare token is answered as one for a folder that lacks
  // a path.
  EXPECT_EQ(scheme("GET", base).body, "missing file path for directory token");
  fs::create_directories(d / "media/clip.mp4/sub");
  write_file(d / "media/clip.mp4/sub/inner.json", "{}");
  // The link's own name is a usable segment, so it can be refused only by looking at where it
  // leads.
  fs::create_symlink(d / "outside.txt", d / "media/clip.mp4/out.txt");
  const std::pair<std::string, std::string> cases[] = {
      {"/sub/inner.json", "{}"},
      {"/sub/../../../outside.txt", "invalid media path segment"},
      {"/%2e%2e/outside.txt", "invalid media path segment"},
      {"/out.txt", "invalid media path segment"},
      {"/sub/missing.json", "media file not found: No such file or directory"},
  };
  for (const auto& [path, body] : cases) EXPECT_EQ(scheme("GET", base + path).body, body) << path;
  // A registered file that became a link serves nothing.
  TempDir e;
  write_file(e / "a.mp4", "x");
  auto linked = infra::register_media_path((e / "a.mp4").string(), registry_);
  ASSERT_TRUE(linked.has_value());
  fs::remove(e / "a.mp4");
  fs::create_symlink(d / "outside.txt", e / "a.mp4");
  EXPECT_EQ(scheme("GET", infra::media_url(linked->token)).status, 404);
  EXPECT_EQ(server("GET", media_server().playback_url(linked->token)).status, 404);
}

TEST_F(MediaTest, MediaServerRefusesOtherHostsSecretsAndPaths) {
  const std::string t = token("small.bin");
  auto& srv = media_server();
  const std::string url = srv.playback_url(t);
  const std::string root = fmt::format("http://127.0.0.1:{}", srv.port());
  // The address is root, a slash, the secret, a slash and the token; the 32 characters after the
  // first of these slashes are the secret.
  const std::string secret = url.substr(root.size() + 1, 32);
  struct Case {
    std::string url;
    std::vector<std::string> headers;
    long status;
  };
  // The Host header must match the server's own address and port exactly: "localhost" with the
  // right port and the numeric address without a port both give 403, although they name the same
  // machine. A missing or wrong secret, an unknown token or an extra segment gives 404.
  const Case cases[] = {
      {url, {}, 200},
      {url + "?t=3", {}, 200},
      {url, {"Host: evil.example"}, 403},
      {url, {fmt::format("Host: localhost:{}", srv.port())}, 403},
      {url, {"Host: 127.0.0.1"}, 403},
      {root + "/" + t, {}, 404},
      {root + "/" + std::string(32, '0') + "/" + t, {}, 404},
      {root + "/" + secret + "/0123456789abcdef0123456789abcdef", {}, 404},
      {url + "/extra", {}, 404},
      {root + "/" + secret + "/" + t + "/../../etc/passwd", {}, 404},
      {root + "/" + secret + "/%2e%2e/etc/passwd", {}, 404},
      {root + "/", {}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.headers.empty() ? "" : " " + c.headers[0]));
    Answer a = server("GET", c.url, c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(holds_pattern(a.body, 0));
    } else {
      EXPECT_LT(a.body.size(), 100u);  // an error text, never file bytes
    }
  }
}

// A raw loopback connection to the port; -1 when it fails.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// MSG_NOSIGNAL keeps a send on a closed connection from raising SIGPIPE, which would end the test
// program, and MSG_DONTWAIT keeps a full buffer from holding up the caller. The result is dropped,
// because the server may already have hung up.
void send_text(int fd, std::string_view text) {
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads until the server closes the connection or the deadline passes; the
// bytes read, and whether the end came.
std::pair<std::string, bool> read_to_end(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {got, false};
    pollfd p{fd, POLLIN, 0};
    // After a timeout or an interrupted poll the loop works out the time left afresh, so the
    // deadline covers the whole read and not each wait.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as the
    // end.
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<std::size_t>(n));
  }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(MediaTest, StrangersTricklingBytesNeverKeepOutThePage) {
  const std::string t = token("small.bin");
  auto& srv = media_server();
  const auto start = std::chrono::steady_clock::now();
  // More connections than the server serves at once, each sending its
  // request line a byte at a time and never finishing it.
  std::vector<int> strangers;
  for (int i = 0; i < 80; ++i) {
    const int fd = connect_to(srv.port());
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /");
    strangers.push_back(fd);
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread trickle([&] {
    std::unique_lock lock(m);
    // The wait returns false each time 200 ms pass without done being set, and that is when every
    // stranger gets one more byte. The lock is held while sending and given up while waiting.
    while (!cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; }))
      for (int fd : strangers) send_text(fd, "a");
  });

  // The page's requests are answered at once meanwhile.
  for (int i = 0; i < 4; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    HttpRequest req;
    req.url = srv.playback_url(t);
    // Odd rounds ask for 100 bytes from offset 100 and expect 206; even rounds ask for the whole
    // 1000 bytes and expect 200.
    req.headers = {i % 2 ? "Range: bytes=100-199" : "Connection: close"};
    req.timeout_ms = 3000;
    auto r = http(req);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, i % 2 ? 206 : 200);
    EXPECT_TRUE(holds_pattern(r.body, i % 2 ? 100 : 0));
    EXPECT_EQ(r.body.size(), i % 2 ? 100u : 1000u);
    // Well under the client's own limit of 3 s, so the page cannot have been waiting for the
    // strangers to be cut off.
    EXPECT_LT(seconds_since(asked), 1.0);
  }

  // A request line without the secret is answered and closed at once.
  const int wrong = connect_to(srv.port());
  // Only the request line is sent, without the blank line that ends a head, so the refusal has to
  // come from that line alone.
  send_text(wrong, "GET /" + std::string(32, '0') + "/" + t + " HTTP/1.1\r\n");
  auto [refused, closed] = read_to_end(wrong, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 404 ")) << refused;
  ::close(wrong);

  // The tricklers are cut off by the head deadline, whatever they keep sending.
  int cut = 0;
  for (int fd : strangers) {
    // One deadline, counted from the start of the test, serves all 80, so time spent on one
    // stranger is not given again to the next.
    auto [got, ended] = read_to_end(fd, start + std::chrono::seconds(8));
    cut += ended;
    // They are cut off without a reply, as no request was ever complete.
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(cut, 80);
  EXPECT_LT(seconds_since(start), 7.5);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  trickle.join();
  // Closed only after the trickle thread has ended, since it sends to these numbers and the system
  // may give a closed number to another connection.
  for (int fd : strangers) ::close(fd);
}

// Another user's crowd of silent connections pushes out only its own: the
// page's connection, opened before the crowd and sending its request only
// after it, is served.
TEST_F(MediaTest, AnotherUsersCrowdNeverPushesOutThePagesConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  const std::string t = token("small.bin");
  auto& srv = media_server();
  const std::uint16_t port = srv.port();
  const int page = connect_to(port);
  ASSERT_GE(page, 0);
  // Two pipes join the test and its child: crowded brings back the number of connections pushed
  // out, and done tells the child when to leave.
  int crowded[2], done[2];
  ASSERT_EQ(::pipe2(crowded, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  constexpr int kCrowd = 300;
  // Only the calling thread is copied into the child, so a lock that another thread held at this
  // moment, the allocator's for example, would stay locked there for good.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on. The server's sockets, copied into
    // this process by fork, are closed, so that its closing them is seen.
    const unsigned keep[2] = {static_cast<unsigned>(std::min(crowded[1], done[0])),
                              static_cast<unsigned>(std::max(crowded[1], done[0]))};
    ::close_range(3, keep[0] - 1, 0);
    ::close_range(keep[0] + 1, keep[1] - 1, 0);
    ::close_range(keep[1] + 1, ~0u, 0);
    // The group is changed first, because after setuid the process no longer has the right to do
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    static pollfd fds[kCrowd];
    for (auto& p : fds) p = {connect_to(port), POLLIN, 0};
    // Waits until the server has pushed out more of the crowd than it
    // keeps waiting at most.
    int ended = 0;
    // Stops once 300 - 128 = 172 connections have ended, or when 5 s pass without an event, so the
    // child reports a count even if the server pushes out too few.
    while (ended < kCrowd - 128 && ::poll(fds, kCrowd, 5000) > 0) {
      for (auto& p : fds) {
        char c;
        if (p.fd >= 0 && p.revents && ::recv(p.fd, &c, 1, MSG_DONTWAIT) == 0) {
          // poll passes over negative descriptors, so an ended connection is counted once and does
          // not wake the loop again.
          p.fd = -1;
          ++ended;
        }
      }
    }
    (void)!::write(crowded[1], &ended, sizeof ended);
    // Keeps the remaining crowd connected while the page asks. Nothing is ever written to done:
    // the read ends when the test closes done[1], which works only because this process has closed
    // its own copy of that end.
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  // Ends the crowd, also when an assertion leaves early.
  struct Reap {
    pid_t pid;
    int status = -1;
    // The status stays -1 until the test has waited for the child itself; after that nothing is
    // done here, since the process number may belong to another process. With WNOHANG, 0 means
    // that the child is still running and has to be killed, and the second waitpid then collects
    // it.
    ~Reap() {
      if (status == -1 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{child};
  ::close(crowded[1]);
  ::close(done[0]);
  int ended = 0;
  pollfd wait{crowded[0], POLLIN, 0};
  // The test has closed its own copy of crowded[1], so if the child dies early this sees the
  // pipe's end, and the read below returns 0 and fails the test without a long wait.
  ASSERT_EQ(::poll(&wait, 1, 10'000), 1);
  ASSERT_EQ(::read(crowded[0], &ended, sizeof ended), static_cast<ssize_t>(sizeof ended));
  EXPECT_GE(ended, kCrowd - 128);

  const std::string url = srv.playback_url(t);
  send_text(page,
            fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nRange: bytes=100-199\r\nConnection: close\r\n\r\n",
                        url.substr(url.find('/', 7)), port));
  auto [answer, closed] = read_to_end(page, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  ::close(page);
  ::close(done[1]);
  ::close(crowded[0]);
  int status = 0;
  // done[1] has to be closed before this, or the child would stay in its read and waitpid would
  // not return.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  reap.status = status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 206 ")) << answer.substr(0, 100);
  const auto body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The 4 is the length of the blank line's "\r\n\r\n", which belongs to the head and not to the
  // body.
  EXPECT_EQ(answer.size() - body - 4, 100u);
  EXPECT_TRUE(holds_pattern(answer.substr(body + 4), 100));
}

TEST_F(MediaTest, AFifoInPlaceOfAFileIsRefusedAtOnceAndStopReturns) {
  TempDir d;
  write_file(d / "clip.mp4", "video");
  auto clip = infra::register_media_path((d / "clip.mp4").string(), registry_);
  ASSERT_TRUE(clip);
  const std::string big = token("big.mp4");
  auto& srv = media_server();

  // A download in flight whose client reads nothing.
  const int stalled = connect_to(srv.port());
  const std::string url = srv.playback_url(big);
  const std::string path = url.substr(url.find('/', 7));
  send_text(stalled, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, srv.port()));

  ASSERT_TRUE(fs::remove(d / "clip.mp4"));
  // A plain open of a FIFO for reading waits until a writer comes, and none comes here, so a
  // server that opened the name that way would hang.
  ASSERT_EQ(::mkfifo((d / "clip.mp4").c_str(), 0600), 0);
  const auto asked = std::chrono::steady_clock::now();
  HttpRequest req;
  req.url = srv.playback_url(clip->token);
  req.timeout_ms = 2000;
  auto r = http(req);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "media file not found");
  EXPECT_LT(seconds_since(asked), 1.0);

  // Run on a thread of its own, so that a stop() that hangs can be noticed and reported.
  auto stopped = std::async(std::launch::async, [&] { srv.stop(); });
  const bool returned = stopped.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "stop() did not return";
  // Frees a reader still waiting on the FIFO, so a failing run ends.
  if (!returned) {
    // Opening for writing lets a reader blocked in open go on, and closing then gives it the end
    // of the data. With O_NONBLOCK this call fails at once if there is no reader, so it cannot
    // hang in turn.
    const int w = ::open((d / "clip.mp4").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  stopped.wait();
  auto [got, ended] = read_to_end(stalled, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // The unfinished download must be closed by stop(), even though its client never took the whole
  // reply.
  EXPECT_TRUE(ended);
  ::close(stalled);
}

// A registered name that keeps turning into a FIFO and back: every request
// gets its answer at once, the file's own bytes or an error, on both roads.
TEST_F(MediaTest, ANameTurningIntoAFifoNeverHoldsARequest) {
  TempDir d;
  write_pattern(d / "clip.mp4", 1000);
  auto clip = infra::register_media_path((d / "clip.mp4").string(), registry_);
  ASSERT_TRUE(clip);
  auto& srv = media_server();
  struct Road {
    std::string name;
    // How many requests go down the road: far fewer over HTTP, where each one asks for its
    // connection to be closed afterwards.
    int times;
    std::function<Answer()> ask;
  };
  const std::vector<Road> roads = {
      {"scheme", 20000, [&] { return scheme("GET", infra::media_url(clip->token), {"Range: bytes=100-199"}); }},
      {"media server", 300, [&] {
         HttpRequest req;
         req.url = srv.playback_url(clip->token);
         req.headers = {"Range: bytes=100-199", "Connection: close"};
         req.timeout_ms = 5000;
         auto r = http(req);
         return Answer{r.status, {}, r.body};
       }}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    SwappingName swapping(d / "clip.mp4");
    ASSERT_TRUE(swapping.started());
    int served = 0, refused = 0, wrong = 0;
    const bool at_once = swapping.answers_at_once(road.times, [&] {
      const Answer a = road.ask();
      // Only the complete 100 bytes from offset 100 count as served. An error is fine while the
      // FIFO has the name, but a 206 with a short or foreign body falls through to wrong.
      if (a.status == 206 && a.body.size() == 100 && holds_pattern(a.body, 100))
        ++served;
      else if (a.status == 404 || a.status == 500)
        ++refused;
      else
        ++wrong;
    });
    swapping.stop();
    EXPECT_TRUE(at_once) << "a request waited on the FIFO";
    EXPECT_EQ(wrong, 0);
    // Without a single swap the name would have stayed a plain file, and the run would show
    // nothing.
    EXPECT_GT(swapping.swaps(), 0);
    EXPECT_EQ(served + refused + wrong, road.times);
  }
}

TEST_F(MediaTest, RegistrationTokens) {
  TempDir d;
  write_file(d / "v.mp4", "video");
  const std::string path = (d / "v.mp4").string();
  auto first = infra::register_media_path(path, registry_);
  // The extra "." resolves to the same file, so the token must be the same as before.
  auto again = infra::register_media_path((d / "." / "v.mp4").string(), registry_);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->token, again->token);
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_EQ(infra::media_url(first->token), "kelvra-media://localhost/" + first->token);
  // Another registry (another run) gives the same file another token.
  MediaSourceRegistry other;
  EXPECT_NE(infra::register_media_path(path, other)->token, first->token);

  // UTIME_OMIT leaves the access time alone, and the modification time becomes 1,000,000 s and 5
  // ns after the epoch. Size and content stay as they were, so changed file times are enough for a
  // new token.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto changed = infra::register_media_path(path, registry_);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->token, first->token);
  // Registering again does not end the earlier token: both still lead to the file.
  for (const auto& tok : {first->token, changed->token}) EXPECT_EQ(scheme("GET", infra::media_url(tok)).body, "video");

  fs::create_directories(d / "folder");
  fs::create_symlink(d / "v.mp4", d / "link.mp4");
  const std::string canonical = fs::canonical(d.path()).string();
  // A missing file is named as the caller wrote it, since it cannot be resolved; a folder can be,
  // and is named by its canonical path.
  const std::pair<std::string, std::string> failures[] = {
      {(d / "missing.mp4").string(),
       "Cannot resolve media path '" + (d / "missing.mp4").string() + "': No such file or directory"},
      {(d / "folder").string(), "Media path is not a file: " + canonical + "/folder"},
  };
  for (const auto& [p, text] : failures) {
    auto r = infra::register_media_path(p, registry_);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().text, text);
  }
  // A link is followed to its file when registered.
  EXPECT_EQ(infra::register_media_path((d / "link.mp4").string(), registry_)->path, fs::canonical(d / "v.mp4"));
}

// Collects the answers of a handler that may reply on another thread. The mutex guards both the
// answers and the id of the thread that gave the latest one, and wait() sleeps until the first
// answer arrives. After 10 s without one it records a failure and returns an empty response, so
// the test ends and does not hang.
class Recorder final : public shell::SchemeResponder {
 public:
  void respond(shell::SchemeResponse r) override {
    std::lock_guard lock(mutex_);
    responses_.push_back(std::move(r));
    thread_ = std::this_thread::get_id();
    cv_.notify_all();
  }
  shell::SchemeResponse wait() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !responses_.empty(); }));
    return responses_.empty() ? shell::SchemeResponse{} : responses_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return responses_.size();
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<shell::SchemeResponse> responses_;
  std::thread::id thread_;
};

TEST(MediaScheme, HandlersAnswerOnceFromTheBlockingPool) {
  TempDir d;
  write_file(d / "a.mp4", "abc");
  // No registry is passed, as the handler is given none either: both have to meet in the default
  // one.
  auto reg = infra::register_media_path((d / "a.mp4").string());
  ASSERT_TRUE(reg.has_value());
  FakeApp app;
  struct Case {
    shell::SchemeHandler handler;
    long status;
    std::string body;
  };
  // The second handler throws, and the wrapper must turn that into a 500 whose body is the
  // exception's text.
  const Case cases[] = {
      {infra::handle_media_scheme_request, 200, "abc"},
      {infra::blocking_scheme_handler(
           [](shell::App&, const shell::SchemeRequest&) -> shell::SchemeResponse { throw std::runtime_error("boom"); }),
       500, "boom"},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<Recorder>();
    // The recorder is shared with the handler, so it lives until both the test and the job are
    // done with it.
    c.handler(app, shell::SchemeRequest{"GET", infra::media_url(reg->token), {}, {}, "main"}, recorder);
    auto r = recorder->wait();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body);
    // The answer must not come from the calling thread, which would mean that the work had been
    // done there.
    EXPECT_NE(recorder->thread(), std::this_thread::get_id());
    EXPECT_EQ(recorder->count(), 1u);
  }
}

// A request whose work waits (a model being fetched) holds back no other.
TEST(MediaScheme, ABlockedRequestHoldsBackNoOther) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto handler = infra::blocking_scheme_handler([released](shell::App&, const shell::SchemeRequest& r) {
    // Only the slow address waits, so one handler serves both requests and the difference lies in
    // the work alone.
    if (r.uri.ends_with("/slow")) released.wait();
    return infra::media_base_response(204, "text/plain", 0);
  });
  FakeApp app;
  auto slow = std::make_shared<Recorder>(), quick = std::make_shared<Recorder>();
  handler(app, shell::SchemeRequest{"GET", "kelvra-models://localhost/slow", {}, {}, "main"}, slow);
  handler(app, shell::SchemeRequest{"OPTIONS", "kelvra-models://localhost/quick", {}, {}, "main"}, quick);
  EXPECT_EQ(quick->wait().status, 204);
  // Still no answer here, so the quick request, sent second, really did overtake the slow one.
  EXPECT_EQ(slow->count(), 0u);
  release.set_value();
  EXPECT_EQ(slow->wait().status, 204);
}

TEST(MediaCommand, RegisterMediaSourceAnswersBothAddresses) {
  TempDir d;
  write_pattern(d / "clip.mp4", 4096);
  auto reply = call_command("register_media_source", {{"path", (d / "clip.mp4").string()}});
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  const auto answer = reply->json();
  const std::string url = answer.at("url");
  const std::string playback = answer.at("playbackUrl");
  EXPECT_TRUE(url.starts_with("kelvra-media://localhost/")) << url;
  HttpRequest req;
  req.url = playback;
  // An open range from 4000 in a file of 4096 bytes leaves 96 bytes, 4000 to 4095.
  req.headers = {"Range: bytes=4000-"};
  auto got = http(req);
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.header("content-range").value_or(""), "bytes 4000-4095/4096");
  EXPECT_TRUE(holds_pattern(got.body, 4000));

  // A missing key is refused with an error that names the command and the key, while a path that
  // does not resolve gives the same text as registration itself.
  const std::pair<json::Json, std::string> failures[] = {
      {json::Json::object(),
       "invalid args `path` for command `register_media_source`: command register_media_source missing required key "
       "path"},
      {{{"path", (d / "nope.mp4").string()}},
       "Cannot resolve media path '" + (d / "nope.mp4").string() + "': No such file or directory"},
  };
  for (const auto& [args, text] : failures) {
    auto r = call_command("register_media_source", args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, text);
  }
}

}  // namespace
}  // namespace hx::test
