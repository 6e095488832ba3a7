/*
 * Tests the answers given to a web view that asks for model files through the kelvra-models
 * scheme. A request goes from SchemeFixture::request into the handler, which checks the method and
 * path, has ModelCache provide the file, and returns the whole file or a byte range through an
 * Answer. FakeApp records the download events. Other tests call serve_models_request,
 * read_file_range and parse_range directly, to choose the cache, the file or the size themselves.
 * The last one holds a download open to show that it does not delay files already verified.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "infra/model_cache/file_range.h"
#include "infra/model_cache/models_scheme.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace hx::infra::model_cache {
namespace {
namespace fs = std::filesystem;
using test::ModelServer;

// The running application as the scheme sees it: events are recorded.
class FakeApp final : public shell::App {
 public:
  std::shared_ptr<shell::Window> window(const std::string&) override { return nullptr; }
  Status emit(const std::string& event, const json::Json& payload) override {
    events.emit(event, payload);
    return ok();
  }
  const shell::Manifest& manifest() const override { return manifest_; }
  shell::DeepLinkState* deep_link() override { return nullptr; }
  shell::StateRegistry& state() override { return state_; }
  // Runs the function at once on the calling thread, as there is no main loop here.
  void run_on_main(std::function<void()> fn) override { fn(); }
  test::RecordingEvents events;

 private:
  shell::Manifest manifest_;
  shell::StateRegistry state_;
};

// Turns the responder's callback into a future that a test can wait on. A request may be answered
// only once, since a second set_value would throw.
class Answer final : public shell::SchemeResponder {
 public:
  void respond(shell::SchemeResponse response) override { promise.set_value(std::move(response)); }
  std::promise<shell::SchemeResponse> promise;
};

// Compares names exactly, including case, and returns the first match. The text for an absent
// header lets tables state that none is expected.
std::string header(const shell::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

std::string body(const shell::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Members are built in the order written, and that order matters: the fake home comes before the
// model path taken from it, the server before the cache that needs its address, and the cache
// before the handler made from it.
struct SchemeFixture {
  test::FakeHome home;
  ModelServer server;
  std::string model = test::pattern_bytes(100'000, 4);
  fs::path models = home.data_home() / "com.halvex.app" / "models";
  ModelCache cache{server.base()};
  FakeApp app;
  shell::SchemeHandler handler = models_scheme_handler(cache);

  SchemeFixture() { server.publish("/models/m/model.onnx", model); }

  // One request through the shell's scheme handler, answered from the pool.
  shell::SchemeResponse request(std::string method, std::string uri,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto answer = std::make_shared<Answer>();
    // The future is taken before the handler runs, because the answer may come from another thread
    // at any moment after that. The shared pointer keeps the Answer alive for as long as either
    // side holds it.
    auto future = answer->promise.get_future();
    handler(app, shell::SchemeRequest{std::move(method), std::move(uri), std::move(headers), {}, "main"}, answer);
    return future.get();
  }
};

TEST(ModelsScheme, RequestTable) {
  SchemeFixture f;
  struct Case {
    const char* method;
    const char* uri;
    int status;
    const char* body;  // null: the model's bytes
  };
  // The method is judged before the path. Path segments are refused, not resolved: "..", "." and a
  // percent sign all fail, even where the result would name a real file. Repeated slashes and a
  // query are tolerated, and the https form of the address reaches the same file.
  const Case cases[] = {
      {"POST", "kelvra-models://localhost/models/m/model.onnx", 405, "method not allowed"},
      {"GET", "kelvra-models://localhost/", 404, "model path must start with /models/"},
      {"GET", "kelvra-models://localhost/model/m/model.onnx", 404, "model path must start with /models/"},
      {"GET", "kelvra-models://localhost/Models/m/model.onnx", 404, "model path must start with /models/"},
      {"GET", "kelvra-models://localhost/models", 404, "missing model file path"},
      {"GET", "kelvra-models://localhost/models/", 404, "missing model file path"},
      {"GET", "kelvra-models://localhost/models/m/../m/model.onnx", 404, "invalid model path segment"},
      {"GET", "kelvra-models://localhost/models/./m/model.onnx", 404, "invalid model path segment"},
      {"GET", "kelvra-models://localhost/models/m/model%2Eonnx", 404, "invalid model path segment"},
      {"GET", "kelvra-models://localhost/models/m/other.onnx", 502,
       "Model is not published in CDN manifest: /models/m/other.onnx"},
      {"GET", "kelvra-models://localhost//models//m/model.onnx?v=2", 200, nullptr},
      {"GET", "https://kelvra-models.localhost/models/m/model.onnx", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    auto r = f.request(c.method, c.uri);
    EXPECT_EQ(r.status, c.status);
    // Error answers need this header too, or a page of another origin could not read the status
    // and text.
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    if (c.body) {
      EXPECT_EQ(body(r), c.body);
      EXPECT_EQ(header(r, "Content-Type"), "text/plain");
    } else {
      EXPECT_EQ(body(r), f.model);
      EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
      EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    }
  }
  EXPECT_EQ(f.server.hits("/v1/models/m/model.onnx"), 1);  // one download, then the verified file
  EXPECT_FALSE(f.app.events.payloads().empty());
}

TEST(ModelsScheme, OptionsAndHead) {
  SchemeFixture f;
  // The path is not under /models/ and still gets a 204, so a preflight is answered without
  // looking at the path.
  auto options = f.request("OPTIONS", "kelvra-models://localhost/anything/at/all");
  EXPECT_EQ(options.status, 204);
  EXPECT_TRUE(options.body.empty());
  EXPECT_EQ(header(options, "Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(header(options, "Access-Control-Allow-Headers"), "Range, Content-Type");
  EXPECT_EQ(header(options, "Access-Control-Allow-Origin"), "*");

  // A HEAD for a published file that is not here yet downloads it first.
  auto head = f.request("HEAD", "kelvra-models://localhost/models/m/model.onnx");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD reports the length a GET would have, 100,000, though its own body is empty.
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(f.model.size()));
  EXPECT_EQ(test::read_file(f.models / "m" / "model.onnx"), f.model);
}

TEST(ModelsScheme, Ranges) {
  SchemeFixture f;
  const std::string size = std::to_string(f.model.size());
  struct Case {
    const char* range;
    int status;
    std::size_t first, last;  // of the body, inclusive
    const char* content_range;
  };
  // The file has 100,000 bytes, so its last index is 99,999. "bytes=-10" means the final ten and
  // starts at 100,000 - 10 = 99,990, while an end of 200,000 is cut to 99,999. Of several ranges
  // only the first is answered. A start of 100,000 is one past the end and gives 416; an unknown
  // unit is ignored and gives the whole file.
  const Case cases[] = {
      {"bytes=0-9", 206, 0, 9, "bytes 0-9/100000"},
      {"bytes=99990-", 206, 99990, 99999, "bytes 99990-99999/100000"},
      {"bytes=-10", 206, 99990, 99999, "bytes 99990-99999/100000"},
      {"bytes=5-200000", 206, 5, 99999, "bytes 5-99999/100000"},
      {"bytes=10-19, 30-39", 206, 10, 19, "bytes 10-19/100000"},
      {"bytes=100000-", 416, 0, 0, "bytes */100000"},
      {"items=0-9", 200, 0, 99999, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = f.request("GET", "kelvra-models://localhost/models/m/model.onnx", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    // Both ends are inclusive, hence the + 1: 0 to 9 is ten bytes. The 416 row has no file bytes
    // to compare.
    if (c.status != 416) { EXPECT_EQ(body(r), f.model.substr(c.first, c.last - c.first + 1)); }
  }
}

TEST(ModelsScheme, AnswersHoldAtMost8MiB) {
  ByteRange range;
  const std::uint64_t size = 20 * kMaxAnswerBytes;
  ASSERT_EQ(parse_range("bytes=100-", size, range), RangeVerdict::Partial);
  EXPECT_EQ(range.first, 100u);
  // An open range ends at the cap, not at the end of the file. The client learns from
  // Content-Range where to go on.
  EXPECT_EQ(range.last, 100 + kMaxAnswerBytes - 1);

  test::TempDir dir;
  const std::string big = test::pattern_bytes(kMaxAnswerBytes + 10, 6);
  test::write_file(dir / "big.json", big);
  // The request has no Range header, yet the file is 10 bytes over the cap, so the answer is a 206
  // with the first part and not a 200 with a cut body.
  auto r = read_file_range(shell::SchemeRequest{"GET", "x", {}, {}, ""}, dir / "big.json");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), kMaxAnswerBytes);
  EXPECT_EQ(header(r, "Content-Range"), fmt::format("bytes 0-{}/{}", kMaxAnswerBytes - 1, big.size()));
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(read_file_range(shell::SchemeRequest{"GET", "x", {}, {}, ""}, dir / "none.bin").status, 404);
}

TEST(ModelsScheme, AnOlderCopyStandsInOnlyWhileTheServerIsUnreachable) {
  test::FakeHome home;
  const fs::path models = home.data_home() / "com.halvex.app" / "models";
  fs::create_directories(models / "m");
  test::write_file(models / "m" / "here.onnx", "local copy");
  // Takes the address of a server that has ended by the time it is used, so the manifest request
  // fails to connect.
  std::string gone_base;
  {
    ModelServer gone;
    gone_base = gone.base();
  }
  ModelCache unreachable(gone_base);
  test::RecordingEvents events;
  // Has to exist before the request, in order to catch the line logged while the old copy is
  // served.
  test::LogCapture logs;
  auto served =
      serve_models_request(unreachable, events, {"GET", "kelvra-models://localhost/models/m/here.onnx", {}, {}, ""});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(body(served), "local copy");
  EXPECT_TRUE(logs.contains("; serving existing cache"));
  ModelCache unconfigured("");
  EXPECT_EQ(body(serve_models_request(unconfigured, events,
                                      {"GET", "kelvra-models://localhost/models/m/here.onnx", {}, {}, ""})),
            "local copy");
  // With no local copy to fall back on, the manifest failure itself becomes the answer.
  auto missing =
      serve_models_request(unreachable, events, {"GET", "kelvra-models://localhost/models/m/none.onnx", {}, {}, ""});
  EXPECT_EQ(missing.status, 502);
  EXPECT_TRUE(body(missing).starts_with("Model manifest download failed (")) << body(missing);

  // The manifest says the local copy is wrong and the file cannot be fetched:
  // the wrong copy is not served.
  ModelServer server;
  // Publishes an entry for "published", 9 bytes, while the local copy holds 10 bytes of other
  // text. This server can be reached, so the copy is known to be wrong and not merely unchecked.
  server.publish_entry("models/m/here.onnx", test::sha256_hex("published"), 9);
  server.on("/v1/models/m/here.onnx", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  ModelCache cache(server.base());
  auto differs =
      serve_models_request(cache, events, {"GET", "kelvra-models://localhost/models/m/here.onnx", {}, {}, ""});
  EXPECT_EQ(differs.status, 502);
  EXPECT_TRUE(body(differs).starts_with("Download failed (")) << body(differs);

  // A download that does not match its digest is a 502 with that text.
  server.on("/v1/models/m/here.onnx",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("different", "x/y"); });
  auto mismatch =
      serve_models_request(cache, events, {"GET", "kelvra-models://localhost/models/m/here.onnx", {}, {}, ""});
  EXPECT_EQ(mismatch.status, 502);
  EXPECT_EQ(body(mismatch), "Download checksum mismatch (" + server.base() + "/models/m/here.onnx)");
  // Neither failed download has touched the old copy. It is withheld from the page but stays on
  // disk.
  EXPECT_EQ(test::read_file(models / "m" / "here.onnx"), "local copy");
}

TEST(ModelsScheme, AVerifiedFileIsServedWhileAnotherDownloads) {
  SchemeFixture f;
  // The big file's answer waits until the test lets it go.
  const std::string big = test::pattern_bytes(300'000, 6);
  f.server.publish_entry("models/m/big.onnx", test::sha256_hex(big), big.size());
  // Opened by the test once the verified file has been tried. Until then the big file's handler
  // keeps its request waiting.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.server.on("/v1/models/m/big.onnx", [&big, released](const httplib::Request&, httplib::Response& res) {
    released.wait();
    res.set_content(big, "application/octet-stream");
  });
  // The small file is downloaded and verified first.
  ASSERT_EQ(f.request("GET", "kelvra-models://localhost/models/m/model.onnx").status, 200);

  // Two requests for the big file: one download between them.
  auto first =
      std::async(std::launch::async, [&] { return f.request("GET", "kelvra-models://localhost/models/m/big.onnx"); });
  // Waits until the first request has reached the server, which proves that its download is under
  // way. The one-millisecond wait doubles as the pause between checks, and if the request ended
  // early the assertion would stop the loop.
  while (f.server.hits("/v1/models/m/big.onnx") == 0)
    ASSERT_EQ(first.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  auto second =
      std::async(std::launch::async, [&] { return f.request("GET", "kelvra-models://localhost/models/m/big.onnx"); });

  // Meanwhile the verified file answers at once.
  auto verified =
      std::async(std::launch::async, [&] { return f.request("GET", "kelvra-models://localhost/models/m/model.onnx"); });
  // The result is stored and asserted only after the release. Returning earlier would destroy the
  // async futures, whose destructors wait for requests that are themselves waiting for the
  // release.
  const bool answered = verified.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "the verified file waited for the other download";
  const auto small = verified.get();
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(body(small), f.model);
  for (auto* answer : {&first, &second}) {
    const auto r = answer->get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), big);
  }
  // The second request for the big file added no fetch, whether it joined the running download or
  // came after it had finished.
  EXPECT_EQ(f.server.hits("/v1/models/m/big.onnx"), 1);
  EXPECT_EQ(f.server.hits("/v1/models/m/model.onnx"), 1);
}

}  // namespace
}  // namespace hx::infra::model_cache
