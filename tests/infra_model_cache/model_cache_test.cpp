/*
 * Checks how ModelCache decides between keeping a local model file and fetching it, and how it
 * reports failures. A ModelServer publishes a manifest with sizes and digests and counts the
 * requests, so the tests can tell a download from a check of the local file. One ModelCache object
 * stands for one run of the program: it keeps the manifest and the record of verified files, and a
 * second object starts without them. The tests also cover the reading of manifests, the step from
 * ModelFileError to Error, and two threads asking for one file at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>

#include "infra/model_cache/model_cache.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace hx::infra::model_cache {
namespace {
namespace fs = std::filesystem;
using test::ModelServer;
using test::RecordingEvents;

constexpr const char* kKey = "/models/m/model.onnx";
// The route under which the server counts fetches of `kKey`: the server's base address ends in
// /v1, and the key is appended to it.
constexpr const char* kFilePath = "/v1/models/m/model.onnx";

// A server that publishes one file of 150,000 bytes and a destination whose folders are not
// created here. Tests that want a local copy make the folders first.
struct Fixture {
  ModelServer server;
  test::TempDir dir;
  RecordingEvents events;
  std::string body = test::pattern_bytes(150'000, 9);
  fs::path dest = dir / "models" / "m" / "model.onnx";
  Fixture() { server.publish(kKey, body); }
};

TEST(ModelManifestReading, ObjectsArraysAndTheirFaults) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  // A manifest may be written as objects or as plain arrays. In the array form position decides:
  // version then files, and for each file path, digest, size. Unknown fields such as "extra" are
  // passed over, but a missing field or element is an error that names what was expected.
  const Case cases[] = {
      {R"({"files":[{"size":3,"sha256":"ab","path":"a","extra":1}],"version":1})", ""},
      {R"([1,[["a","ab",3]]])", ""},
      {R"({"version":1})", "missing field `files`"},
      {R"({"version":1,"files":[{"path":"a","size":3}]})", "missing field `sha256`"},
      {R"([1])", "invalid length 1, expected struct ModelManifest with 2 elements"},
      {R"([1,[["a","ab"]]])", "invalid length 2, expected struct ModelManifestFile with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ModelManifest"},
      {R"({"version":1,"files":[7]})", "invalid type: integer `7`, expected struct ModelManifestFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_model_manifest(json::parse(c.text).value());
    if (*c.error == 0) {
      ASSERT_TRUE(m) << m.error().text;
      ASSERT_EQ(m->files.size(), 1u);
      EXPECT_EQ(m->files[0].path, "a");
      EXPECT_EQ(m->files[0].size, 3u);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text, c.error);
    }
  }
}

TEST(EnsureModelFile, DownloadsOnceAndTrustsTheVerifiedRecordForTheRun) {
  Fixture f;
  // Everything down to the second cache object is one run; the hit counts show which calls went to
  // the network.
  ModelCache cache(f.server.base());
  ASSERT_TRUE(cache.ensure_model_file(f.events, f.dest, kKey));
  EXPECT_EQ(test::read_file(f.dest), f.body);
  // Doubled leading slashes find the same entry; progress keeps the key as given.
  ASSERT_TRUE(cache.ensure_model_file(f.events, f.dest, "//models/m/model.onnx"));
  EXPECT_EQ(f.server.hits(kFilePath), 1);
  EXPECT_EQ(f.server.manifest_hits(), 1);

  // Same length, other bytes: this run checks the length only and is not fooled
  // into hashing or fetching.
  std::string other = f.body;
  // Flipping one bit keeps the length at 150,000 bytes, so only hashing could reveal the change.
  other[10] ^= 1;
  test::write_file(f.dest, other);
  ASSERT_TRUE(cache.ensure_model_file(f.events, f.dest, kKey));
  EXPECT_EQ(f.server.hits(kFilePath), 1);

  // A new run hashes it, finds the difference and downloads again.
  ModelCache next_run(f.server.base());
  ASSERT_TRUE(next_run.ensure_model_file(f.events, f.dest, kKey));
  EXPECT_EQ(f.server.hits(kFilePath), 2);
  EXPECT_EQ(test::read_file(f.dest), f.body);

  // A changed length is seen at once.
  test::write_file(f.dest, "short");
  ASSERT_TRUE(next_run.ensure_model_file(f.events, f.dest, kKey));
  EXPECT_EQ(f.server.hits(kFilePath), 3);
}

TEST(EnsureModelFile, AcceptsAMatchingLocalFileWithoutFetchingIt) {
  Fixture f;
  fs::create_directories(f.dest.parent_path());
  test::write_file(f.dest, f.body);
  ModelCache cache(f.server.base());
  ASSERT_TRUE(cache.ensure_model_file(f.events, f.dest, kKey));
  EXPECT_EQ(f.server.hits(kFilePath), 0);
  EXPECT_TRUE(cache.is_verified(f.dest));
  // A file that already matches is hashed and accepted without progress events, since nothing is
  // transferred.
  EXPECT_TRUE(f.events.payloads().empty());
}

TEST(EnsureModelFile, UpperCaseDigestInTheManifestMatches) {
  ModelServer server;
  const std::string body = "tokens";
  std::string upper = test::sha256_hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The entry is written by hand to put the upper-case digest into the manifest; the file's route
  // then has to be added separately.
  server.publish_entry("models/m/tokens.txt", upper, body.size());
  server.on("/v1/models/m/tokens.txt",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  test::TempDir dir;
  RecordingEvents events;
  ModelCache cache(server.base());
  ASSERT_TRUE(cache.ensure_model_file(events, dir / "tokens.txt", "/models/m/tokens.txt"));
  EXPECT_EQ(test::read_file(dir / "tokens.txt"), body);
}

TEST(EnsureModelFile, ManifestAndLookupFailures) {
  Fixture f;
  ModelCache cache(f.server.base());
  // Slashes are folded only for the lookup. The error repeats the key exactly as the caller gave
  // it.
  auto unpublished = cache.ensure_model_file(f.events, f.dir / "x", "//models/m/other.onnx");
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().text, "Model is not published in CDN manifest: //models/m/other.onnx");
  EXPECT_TRUE(unpublished.error().is(ErrorKind::not_found));

  ModelServer v2;
  v2.set_manifest_version(2);
  ModelCache cache2(v2.base());
  // The second round shows that a rejected manifest is fetched again, so a server put right later
  // can be used without a restart.
  for (int i = 0; i < 2; ++i) {
    auto r = cache2.ensure_model_file(f.events, f.dest, kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Unsupported model manifest version: 2");
  }
  EXPECT_EQ(v2.manifest_hits(), 2);  // nothing cached after a failure

  ModelServer broken;
  broken.on("/v1/model-manifest.json", [](const httplib::Request&, httplib::Response& res) {
    // A valid JSON object followed by a stray character. The reader must refuse the whole text and
    // not stop after the object.
    res.set_content("{\"version\":1} x", "application/json");
  });
  auto invalid = ModelCache(broken.base()).ensure_model_file(f.events, f.dest, kKey);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text.starts_with("Invalid model manifest (" + broken.base() + "/model-manifest.json): "))
      << invalid.error().text;

  ModelServer empty;
  empty.on("/v1/model-manifest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  auto missing = ModelCache(empty.base()).ensure_model_file(f.events, f.dest, kKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "Model manifest download failed (" + empty.base() + "/model-manifest.json): HTTP 404 Not Found");

  auto refused = ModelCache("http://example.com/v1").ensure_model_file(f.events, f.dest, kKey);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Model manifest HTTP client error: ")) << refused.error().text;
  // None of the failures above may have created the destination.
  EXPECT_FALSE(fs::exists(f.dest));
}

TEST(EnsureModelFile, FailuresBecomeHxErrorsWithTheirKindAndText) {
  // The rows set the trailing flags differently, yet the resulting Error carries only the kind and
  // the text.
  const ModelFileError cases[] = {
      {ErrorKind::internal, "Model manifest HTTP client error: no model server is configured", true, false},
      {ErrorKind::not_found, "Model is not published in CDN manifest: /models/m/x.onnx", false, false},
      {ErrorKind::io, "Cannot inspect model cache: Permission denied", false, true},
  };
  for (const auto& e : cases) EXPECT_EQ(e.to_error(), Error(e.kind, e.text)) << e.text;
}

TEST(EnsureModelFile, AnUnreachableServerIsReportedBeforeAnyLocalCheck) {
  std::string base;
  {
    ModelServer gone;
    base = gone.base();
  }
  test::TempDir dir;
  RecordingEvents events;
  test::write_file(dir / "model.onnx", "whatever");
  ModelCache cache(base);
  auto r = cache.ensure(events, dir / "model.onnx", kKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Model manifest download failed (" + base + "/model-manifest.json): "))
      << r.error().text;
  EXPECT_TRUE(r.error().unreachable);
  // The local file was never compared because the manifest could not be had. A caller can
  // therefore tell "unknown" from "known to be wrong".
  EXPECT_FALSE(r.error().local_differs);
}

TEST(EnsureModelFile, AFolderAtTheDestinationIsReported) {
  Fixture f;
  // The inner folder makes the destination a folder that is not empty, which a rename cannot
  // replace with a file. The download itself succeeds and the failure comes at that last step.
  fs::create_directories(f.dest / "inner");
  ModelCache cache(f.server.base());
  auto r = cache.ensure_model_file(f.events, f.dest, kKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Download rename failed: ")) << r.error().text;
  EXPECT_TRUE(fs::is_directory(f.dest));
}

TEST(EnsureModelFile, TwoCallersOfOneFileShareOneDownload) {
  ModelServer server;
  const std::string body = test::pattern_bytes(4 * 1024 * 1024, 5);
  server.publish(kKey, body);
  test::TempDir dir;
  RecordingEvents events;
  ModelCache cache(server.base());
  const fs::path dest = dir / "model.onnx";
  // Holds both threads until the two have arrived, so their calls start together. The 4 MiB body
  // makes it likelier that they overlap.
  std::latch start(2);
  // Each thread writes its own element, and the test reads them only after both joins, so no lock
  // is needed.
  Status results[2];
  std::thread a([&] {
    start.arrive_and_wait();
    results[0] = cache.ensure_model_file(events, dest, kKey);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    results[1] = cache.ensure_model_file(events, dest, kKey);
  });
  a.join();
  b.join();
  ASSERT_TRUE(results[0]) << results[0].error().text;
  ASSERT_TRUE(results[1]) << results[1].error().text;
  EXPECT_EQ(server.hits(kFilePath), 1);
  EXPECT_EQ(test::read_file(dest), body);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "model.onnx");
}

}  // namespace
}  // namespace hx::infra::model_cache
