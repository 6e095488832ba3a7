/*
 * Runs update checks, downloads and installs against the fixture's local server, whose answers
 * each test registers by path before the call under test. A check turns the release JSON into an
 * Update, or into no update; a download then fetches the package that Update points to, reports
 * events to a listener and verifies the signature; an install does the same and goes on to the
 * installer. Tests that need an Update get it through a real check in found_update, then spoil
 * single fields to reach one refusal at a time. Error texts are compared word for word, so a
 * changed message has to be changed here too.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "infra/update/updater.h"
#include "infra_update/update_fixture.h"
#include "platform/installer.h"
#include "support/log_capture.h"

namespace hx::infra::update {
namespace {

using test::Bytes;
using test::LogCapture;
using test::SigningKey;

// The path the server sees once the endpoint is filled with target, architecture and running
// version. The query is left out, because the server reports it apart as params. The version has
// to equal the one config() carries, or the handler is not met.
constexpr const char* kCheckPath = "/api/app-updates/check/windows/x86_64/26.11.1";

// Tests register the same path again to change an answer between cases, and rely on the latest
// registration taking effect.
class UpdaterTest : public test::UpdateServerTest {
 protected:
  UpdaterTest() : UpdateServerTest(0xA1B2C3D4E5F60718) {}

  // Status and body are captured by value because the handler runs later, when a request arrives
  // and this call has returned. An empty body sets no content at all, as a 204 needs.
  void answer_check(int status, std::string body) {
    server_.on(kCheckPath, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }

  // A release of `version` whose windows-x86_64 package is `package`, signed by `signer`.
  std::string release_for(const Bytes& package, const SigningKey& signer, std::string version = "26.12.0") {
    // The signature covers exactly the bytes passed in, so a test must serve the same package for
    // verification to succeed. FoundUpdateCarriesItsInfo expects the notes and date written here,
    // so they change together.
    json::Json r = {{"version", version},
                    {"notes", "Faster renders"},
                    {"pub_date", "2025-06-01T12:00:00Z"},
                    {"platforms",
                     {{"windows-x86_64",
                       {{"url", server_.base() + "/pkg/halvex-setup.exe"}, {"signature", signer.sign(package)}}}}}};
    return json::dump(r);
  }

  // With a length the client learns the size before the body; without one it has to count what
  // arrives. The size cap and the Started event take different routes in the two cases, so tests
  // pick between them.
  void serve_package(const Bytes& package, bool with_length = true) {
    server_.on("/pkg/halvex-setup.exe", [package, with_length](const httplib::Request&, httplib::Response& res) {
      std::string body(package.begin(), package.end());
      if (with_length) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      // The provider is called repeatedly with the offset reached so far, and done() marks the end
      // of the chunked body.
      res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        // Sends at most 16 KiB a call, so a larger package arrives in several pieces: 204817 bytes
        // go out as twelve pieces of 16384 and a last one of 8209.
        std::size_t n = std::min<std::size_t>(16 * 1024, body.size() - offset);
        return sink.write(body.data() + offset, n);
      });
    });
  }

  // Goes through a real check so the Update has the fields the parser gives it. It returns a
  // value, so it cannot use ASSERT; on failure it records the error and hands back an empty
  // Update, which the caller's own checks then meet.
  Update found_update(const Bytes& package, const SigningKey& signer) {
    answer_check(200, release_for(package, signer));
    auto r = check_for_update(config());
    EXPECT_TRUE(r.has_value()) << r.error().text;
    // Two layers: the outer result tells whether the check worked, the inner optional whether it
    // found an update.
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : Update{};
  }
};

// Repeatable content, so that sent and received bytes can be compared: index 2 gives 69, and index
// 9 gives 286, stored as 30. The size must be at least 2, because the first two bytes are
// overwritten. A shorter result is a prefix of a longer one.
Bytes installer_bytes(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // MZ is the mark that Windows executables start with.
  b[0] = 'M';
  b[1] = 'Z';
  return b;
}

// Covers the three outcomes of a check: an error, success without an update, and success with one.
// The table's error and update_version columns choose which is expected.
TEST_F(UpdaterTest, CheckAnswersFollowTheServer) {
  // Shared by the version cases. The signature belongs to no package, which does not matter here
  // because it is verified after a download, not during the check.
  std::string platforms = R"("platforms":{"windows-x86_64":{"url":"https://127.0.0.1/p.exe","signature":"c2ln"}})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> update_version;  // none: no update
    std::string error;                          // non-empty: the check fails with it
  };
  // The platform entry matters once the version is newer: without one, 26.11.1 still means no
  // update while 27.0.0 is an error. Pre-releases follow semver, so 26.11.1-rc.2 ranks below the
  // running 26.11.1. In the missing version case, column 13 is the closing brace of the
  // 13-character body.
  const Case cases[] = {
      {"no update", 204, "", std::nullopt, ""},
      {"server error", 500, "oops", std::nullopt, "Could not fetch a valid release JSON from the remote"},
      {"not found", 404, "", std::nullopt, "Could not fetch a valid release JSON from the remote"},
      {"missing version", 200, R"({"notes":"x"})", std::nullopt, "missing field `version` at line 1 column 13"},
      {"equal version", 200, R"({"version":"26.11.1",)" + platforms + "}", std::nullopt, ""},
      {"older version", 200, R"({"version":"26.10.9",)" + platforms + "}", std::nullopt, ""},
      {"pre-release of the running version", 200, R"({"version":"26.11.1-rc.2",)" + platforms + "}", std::nullopt, ""},
      {"newer pre-release", 200, R"({"version":"26.12.0-beta.1",)" + platforms + "}", "26.12.0-beta.1", ""},
      {"newer release", 200, R"({"version":"26.11.2",)" + platforms + "}", "26.11.2", ""},
      {"equal version, no entry for this platform", 200,
       R"({"version":"26.11.1","platforms":{"linux-x86_64":{"url":"https://x.test/a","signature":"s"}}})", std::nullopt,
       ""},
      {"no entry for this platform", 200,
       R"({"version":"27.0.0","platforms":{"linux-x86_64":{"url":"https://x.test/a","signature":"s"}}})", std::nullopt,
       " None of the fallback platforms `[\"windows-x86_64\"]` were found in the response `platforms` object"},
      {"no url", 200, R"({"version":"27.0.0","signature":"s"})", std::nullopt,
       "the `url` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_check(c.status, c.body);
    LogCapture logs;
    auto r = check_for_update(config());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
      // An unusable body under status 200 fails while the release is read, so the log line about
      // the status is expected just for the 500 and 404 cases.
      if (c.status != 200) {
        EXPECT_TRUE(logs.contains("update endpoint did not respond with a successful status code"));
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text;
    if (!c.update_version) {
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->version, *c.update_version);
      EXPECT_EQ((*r)->download_url, "https://127.0.0.1/p.exe");
    }
  }
}

// The body stops after a comma with its object still open. Only the start of the position is
// pinned, since the rest of the wording is the JSON reader's, but the log has to carry the same
// text as the returned error.
TEST_F(UpdaterTest, BadJsonFailsWithTheReadersMessageAndIsLogged) {
  answer_check(200, "{\"version\": \"26.12.0\",");
  LogCapture logs;
  auto r = check_for_update(config());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("line 1 column"), std::string::npos) << r.error().text;
  EXPECT_TRUE(logs.contains("failed to deserialize update response: " + r.error().text));
}

TEST_F(UpdaterTest, AnOversizedReleaseAnswerFailsCleanly) {
  // A valid release padded past the bound, sent with a length and without one.
  json::Json padded = json::Json::parse(release_for(installer_bytes(64), key_));
  // The notes alone reach the bound, so the surrounding JSON takes the whole answer past it.
  padded["notes"] = std::string(kMaxReleaseAnswer, 'n');
  const std::string body = json::dump(padded);
  for (const bool chunked : {false, true}) {
    server_.on(kCheckPath, [body, chunked](const httplib::Request&, httplib::Response& res) {
      if (!chunked) return res.set_content(body, "application/json");
      res.set_chunked_content_provider("application/json", [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        // Passing on the result of write ends the sending once the client has hung up, which it
        // may do before the whole body is read.
        return sink.write(body.data() + offset, std::min<std::size_t>(64 * 1024, body.size() - offset));
      });
    });
    LogCapture logs;
    auto r = check_for_update(config());
    ASSERT_FALSE(r.has_value()) << chunked;
    EXPECT_EQ(r.error().text, kReleaseAnswerTooLarge) << chunked;
    // The number is 1024 * 1024 written out, so this line has to follow if kMaxReleaseAnswer
    // changes.
    EXPECT_TRUE(logs.contains("update endpoint answered more than 1048576 bytes")) << chunked;
  }
}

// Pins what goes over the wire. The server's list of seen requests grows through the test, so the
// second check is found at index 1.
TEST_F(UpdaterTest, CheckRequestFillsTheEndpointAndNamesTheUpdater) {
  answer_check(204, "");
  ASSERT_TRUE(check_for_update(config()).has_value());
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/app-updates/check/windows/x86_64/26.11.1");
  EXPECT_EQ(seen[0].params, (std::map<std::string, std::string>{{"channel", "stable"}, {"product", "halvex"}}));
  // Headers may repeat, so the range is counted: a default Accept sent next to a configured one
  // would show up as 2.
  auto accept = seen[0].headers.equal_range("Accept");
  ASSERT_EQ(std::distance(accept.first, accept.second), 1);
  EXPECT_EQ(accept.first->second, "application/json");
  ASSERT_EQ(seen[0].headers.count("User-Agent"), 1u);
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "halvex-updater/26.11.1");

  // Headers of the settings stay, and their Accept replaces the updater's.
  auto c = config();
  // The lower-case name is deliberate input: it has to replace the updater's Accept although the
  // case differs, leaving a single header.
  c.headers = {{"accept", "application/vnd.halvex+json"}, {"X-Channel-Token", "t1"}};
  ASSERT_TRUE(check_for_update(c).has_value());
  seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  accept = seen[1].headers.equal_range("Accept");
  ASSERT_EQ(std::distance(accept.first, accept.second), 1);
  EXPECT_EQ(accept.first->second, "application/vnd.halvex+json");
  EXPECT_EQ(seen[1].headers.find("X-Channel-Token")->second, "t1");
}

// The server stands ready with a valid release, so an empty list of seen requests shows that the
// check stopped before sending. A key made of white space counts as no key.
TEST_F(UpdaterTest, WithoutAKeyNothingIsSent) {
  answer_check(200, release_for(installer_bytes(64), key_));
  for (const char* blank : {"", "  \n\t"}) {
    auto c = config();
    c.pubkey = blank;
    auto r = check_for_update(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, kNotConfigured);
  }
  EXPECT_TRUE(server_.seen().empty());

  // The build's own settings: without the build setting the same answer
  // comes before any address is asked.
  auto build = UpdaterConfig::from_build();
  EXPECT_EQ(build.current_version, HALVEX_VERSION);
  EXPECT_EQ(build.target, "windows");
  EXPECT_EQ(build.install_mode, "passive");
  // A build that has a key would go on to ask its own endpoint, so the call is made just when the
  // key is empty.
  if (build.pubkey.empty()) { EXPECT_EQ(check_for_update(build).error().text, kNotConfigured); }
}

// The error names the full address with its query. What follows the colon comes from the TLS layer
// and differs between systems, so the comparison stops there.
TEST_F(UpdaterTest, UntrustedServerCertificateIsRefused) {
  answer_check(204, "");
  auto c = config();
  c.ca_file.clear();  // the system store does not know the test's certificate
  auto r = check_for_update(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().text.starts_with("error sending request for url (" + server_.base() +
                                 "/api/app-updates/check/windows/x86_64/26.11.1?channel=stable&product=halvex): "))
      << r.error().text;
}

// Compares the dumped text, so the key names, their order and the date format are all pinned:
// 2025-06-01T12:00:00Z turns into 2025-06-01 12:00:00.0 +00:00:00.
TEST_F(UpdaterTest, FoundUpdateCarriesItsInfo) {
  auto update = found_update(installer_bytes(100), key_);
  EXPECT_EQ(
      json::dump(update.info()),
      R"({"version":"26.12.0","currentVersion":"26.11.1","date":"2025-06-01 12:00:00.0 +00:00:00","body":"Faster renders"})");
  // A release may also carry url and signature at the top level instead of under platforms. Absent
  // notes and date come out as null, with their keys kept.
  answer_check(200, R"({"version":"26.12.0","url":"https://127.0.0.1/p.exe","signature":"s"})");
  auto bare = check_for_update(config());
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ(json::dump((*bare)->info()), R"({"version":"26.12.0","currentVersion":"26.11.1","date":null,"body":null})");
}

// Records a download's events in the order they arrive. The listener holds a pointer to this
// object, so the object has to stay in place until the download returns.
struct Events {
  std::vector<json::Json> list;
  DownloadListener listener() {
    return [this](const json::Json& e) { list.push_back(e); };
  }
  // The sum of the reported chunk lengths, which for a complete download equals the package size
  // however the body was split.
  std::uint64_t progress_total() const {
    std::uint64_t n = 0;
    for (const auto& e : list)
      if (e["event"] == "Progress") n += e["data"]["chunkLength"].get<std::uint64_t>();
    return n;
  }
};

// Checks the sequence Started, one or more Progress, Finished. How many Progress events come
// depends on how the body is read, so their sum is compared instead of their count.
TEST_F(UpdaterTest, DownloadReportsProgressInOrderThenVerifies) {
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "chunked, no Content-Length");
    auto package = installer_bytes(200 * 1024 + 17);
    serve_package(package, with_length);
    auto update = found_update(package, key_);
    Events events;
    auto bytes = download_update(update, events.listener());
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_EQ(*bytes, package);

    ASSERT_GE(events.list.size(), 3u);
    // Without an announced length, Started still carries contentLength, as null.
    json::Json length = with_length ? json::Json(package.size()) : json::Json(nullptr);
    EXPECT_EQ(events.list.front(), (json::Json{{"event", "Started"}, {"data", {{"contentLength", length}}}}));
    EXPECT_EQ(events.list.back(), (json::Json{{"event", "Finished"}}));
    for (std::size_t i = 1; i + 1 < events.list.size(); ++i) EXPECT_EQ(events.list[i]["event"], "Progress");
    EXPECT_EQ(events.progress_total(), package.size());

    // found_update has already sent the check, so the last request seen is the download.
    auto seen = server_.seen().back();
    EXPECT_EQ(seen.path, "/pkg/halvex-setup.exe");
    EXPECT_EQ(seen.headers.find("Accept")->second, "application/octet-stream");
    EXPECT_EQ(seen.headers.find("User-Agent")->second, "halvex-updater/26.11.1");
  }
}

// The installer cannot start on the platform these tests run on, and its error is the expected
// end. Getting that far, with Finished as the last event, shows that download and verification
// went through first.
TEST_F(UpdaterTest, InstallStopsAtTheInstallerStartOnThisPlatform) {
  auto package = installer_bytes(4096);
  serve_package(package);
  auto update = found_update(package, key_);
  Events events;
  auto r = install_update(update, events.listener());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, platform::kInstallerUnavailable);
  EXPECT_EQ(events.list.back()["event"], "Finished");
}

// Each case starts from a valid Update and changes one field, so the error can be put down to that
// field.
TEST_F(UpdaterTest, RefusedDownloads) {
  SigningKey stranger(0x99);
  auto package = installer_bytes(8192);
  serve_package(package);
  server_.on("/pkg/missing.exe", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });

  struct Case {
    const char* name;
    std::function<void(Update&)> change;
    std::string error;
    bool events;  // whether the body was received
  };
  // Signatures are checked once the body is complete, so those cases have events. A 404 or an
  // announced length of 8192 against a cap of 8191 is refused before Started is reported.
  const Case cases[] = {
      {"signed by another key", [&](Update& u) { u.signature = stranger.sign(package); },
       "The update signature was made with a different key than the updater public key", true},
      {"signature of other bytes", [&](Update& u) { u.signature = key_.sign(installer_bytes(10)); },
       "Signature verification failed: the package does not match its signature", true},
      {"signature not base64", [](Update& u) { u.signature = "%%%"; },
       "The update signature is not valid base64: Invalid symbol or length in base64 text", true},
      {"missing package", [&](Update& u) { u.download_url = server_.base() + "/pkg/missing.exe"; },
       "Download request failed with status: 404 Not Found", false},
      {"announced length over the cap", [](Update& u) { u.max_size = 8191; },
       "The update package is larger than the 8191 bytes its release allows", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = found_update(package, key_);
    c.change(update);
    Events events;
    auto r = install_update(update, events.listener());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(!events.list.empty(), c.events);
  }

  // A body without an announced length is cut off at the cap as it arrives.
  serve_package(package, false);
  auto update = found_update(package, key_);
  update.max_size = 5000;
  Events events;
  auto r = download_update(update, events.listener());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "The update package is larger than the 5000 bytes its release allows");
  // Progress may not report more than the cap, even if a single read brings more than 5000 bytes.
  EXPECT_LE(events.progress_total(), 5000u);
}

// The size in the platform entry becomes the Update's max_size. The package is 3000 bytes, one
// more than allowed. Its signature stays valid, since it covers the package and not the release
// JSON, so the size alone causes the refusal.
TEST_F(UpdaterTest, ReleaseSizeCapsTheDownload) {
  auto package = installer_bytes(3000);
  serve_package(package);
  json::Json r = json::Json::parse(release_for(package, key_));
  r["platforms"]["windows-x86_64"]["size"] = 2999;
  answer_check(200, json::dump(r));
  auto found = check_for_update(config());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->max_size, 2999u);
  // An empty listener is passed, so the cap has to hold without anyone following the progress.
  auto bytes = download_update(**found, {});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().text, "The update package is larger than the 2999 bytes its release allows");
}

}  // namespace
}  // namespace hx::infra::update
