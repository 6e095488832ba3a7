#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/swapping_name.h"
#include "support/test_support.h"
#include "transcription/models/parakeet_models.h"
#include "transcription/models/vocals_models.h"
#include "transcription/models/whisper_models.h"
#include "transcription_models/model_home.h"

namespace hx::transcription::models {
namespace {
namespace fs = std::filesystem;
using test::ModelServer;

struct Fixture : test::ModelHome {
  ModelServer server;
  infra::model_cache::ModelCache cache{server.base()};
  test::RecordingEvents events;
  ModelHost host{cache, events, server.origin() + "/release/" + std::string(kParakeetArchiveName), ""};

  // The four Parakeet files with their per-model manifest on the server.
  std::map<std::string, std::string> parakeet;
  // `edit` changes the per-model manifest before it is published.
  explicit Fixture(const std::function<void(json::Json& files)>& edit = {}) {
    json::Json files = json::Json::object();
    unsigned seed = 20;
    for (auto name : kParakeetFiles) {
      parakeet[std::string(name)] = test::pattern_bytes(3000 + seed, seed);
      files[std::string(name)] = {{"sha256", test::sha256_hex(parakeet[std::string(name)])}};
      ++seed;
    }
    if (edit) edit(files);
    // The model server lists the four files (the tests decide whether it
    // serves them): their sizes bound what the release archive may unpack to.
    for (const auto& [name, body] : parakeet)
      server.publish_entry(std::string(kParakeetKeyPrefix).substr(1) + "/" + name, test::sha256_hex(body), body.size());
    server.publish(std::string(kParakeetKeyPrefix) + "/manifest.json", json::dump(json::Json{{"files", files}}));
  }
  void publish_parakeet_files() {
    for (const auto& [name, body] : parakeet) server.publish(std::string(kParakeetKeyPrefix) + "/" + name, body);
  }
  // The release archive, made with tar, served at the host's archive address;
  // `zeros` adds a file of that many zero bytes, `links` symbolic links
  // (name, target) beside the files.
  void serve_archive(const std::map<std::string, std::string>& contents, std::uintmax_t zeros = 0,
                     const std::vector<std::pair<std::string, std::string>>& links = {}) {
    test::TempDir work;
    const fs::path top = work / std::string(kParakeetLegacyName);
    fs::create_directories(top);
    for (const auto& [name, body] : contents) test::write_file(top / name, body);
    for (const auto& [name, to] : links) fs::create_symlink(to, top / name);
    if (zeros) {
      test::write_file(top / "padding.bin", "");
      fs::resize_file(top / "padding.bin", zeros);
    }
    const fs::path archive = work / "a.tar.bz2";
    auto r = test::run_command(
        {"tar", "-cjf", archive.string(), "-C", work.path().string(), std::string(kParakeetLegacyName)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto bytes = std::make_shared<std::string>(test::read_file(archive));
    server.on(
        "/release/" + std::string(kParakeetArchiveName),
        [bytes](const httplib::Request&, httplib::Response& res) { res.set_content(*bytes, "application/x-bzip2"); });
  }
  int file_hits(std::string_view prefix, std::string_view name) {
    return server.hits("/v1" + std::string(prefix) + "/" + std::string(name));
  }
};

TEST(ParakeetDownload, FromTheModelServerThenNothingMore) {
  Fixture f;
  f.publish_parakeet_files();
  auto folder = ensure_parakeet_model(f.host);
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_EQ(*folder, f.models / kParakeetModelId);
  for (const auto& [name, body] : f.parakeet) EXPECT_EQ(test::read_file(*folder / name), body);
  EXPECT_EQ(parakeet_model_status(false, std::nullopt)->source, "cache");

  // A verified cache answers at once, without a request.
  ModelServer silent;
  infra::model_cache::ModelCache other(silent.base());
  ModelHost offline{other, f.events, silent.origin() + "/none", ""};
  ASSERT_TRUE(ensure_parakeet_model(offline));
  EXPECT_EQ(silent.manifest_hits(), 0);
}

TEST(ParakeetDownload, TheArchiveRouteIsVerifiedBeforeItIsUsed) {
  Fixture f;  // the manifest is published, the four files are not
  f.serve_archive(f.parakeet);
  auto folder = ensure_parakeet_model(f.host);
  ASSERT_TRUE(folder) << folder.error().text;
  for (const auto& [name, body] : f.parakeet) EXPECT_EQ(test::read_file(*folder / name), body);
  EXPECT_TRUE(verify_parakeet_manifest(*folder));
  bool finished = false;
  for (const auto& p : f.events.payloads())
    if (p["path"] == kParakeetModelId && p["done"] == true && p["received"] == 1) finished = true;
  EXPECT_TRUE(finished);
  EXPECT_TRUE(fs::exists(f.models / kParakeetArchiveName));  // kept for a later attempt
  for (const auto& e : fs::directory_iterator(f.models))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // no unpacking folder left
}

TEST(ParakeetDownload, AnArchiveThatDiffersFromTheManifestIsRefused) {
  Fixture f;
  auto wrong = f.parakeet;
  wrong["joiner.int8.onnx"] = "something else";
  f.serve_archive(wrong);
  auto r = ensure_parakeet_model(f.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "SHA-256 mismatch for joiner.int8.onnx");
  EXPECT_FALSE(parakeet_model_files_present(f.models / kParakeetModelId));
  EXPECT_FALSE(fs::exists(f.models / kParakeetArchiveName));  // fetched anew next time
}

TEST(ParakeetDownload, AnArchiveThatUnpacksToFarMoreThanTheModelIsStopped) {
  Fixture f;
  // The right four files, and 80 MiB more than the published sizes allow.
  f.serve_archive(f.parakeet, 80u << 20);
  auto r = ensure_parakeet_model(f.host);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Failed to extract archive: Archive unpacks to more than ")) << r.error().text;
  EXPECT_FALSE(parakeet_model_files_present(f.models / kParakeetModelId));
  for (const auto& e : fs::directory_iterator(f.models))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // the unpacking folder is gone
}

// The archive's manifest.json is a link that climbs out of the unpacking
// folder through a link to its own folder: the archive is refused before
// anything is copied, and the file it points at keeps its content.
TEST(ParakeetDownload, AManifestLinkInTheArchiveIsNeverWrittenThrough) {
  Fixture f;
  test::TempDir elsewhere;
  const fs::path victim = elsewhere / "victim.txt";
  test::write_file(victim, "not the program's");
  std::string climb;
  // Within the 255 bytes a link target may have, so it is its way out that
  // refuses it.
  for (int i = 0; i < 20; ++i) climb += "here/";
  for (int i = 0; i < 21; ++i) climb += "../";
  climb += victim.string().substr(1);
  f.serve_archive(f.parakeet, 0, {{"here", "."}, {"manifest.json", climb}});
  const auto started = std::chrono::steady_clock::now();
  auto r = ensure_parakeet_model(f.host);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to extract archive: Archive entry escaped the import directory.");
  EXPECT_EQ(test::read_file(victim), "not the program's");
  EXPECT_FALSE(parakeet_model_status(false, std::nullopt)->installed);
  for (const auto& e : fs::directory_iterator(f.models))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// The cache's manifest.json is a FIFO: the download looks at it, refuses
// it at once and goes on (here to the server's own copy), instead of waiting
// for a writer while it holds the download lock. A waiting call is let go
// after two seconds by opening the FIFO's other end, so a failure shows.
TEST(ParakeetDownload, AManifestThatIsAFifoIsRefusedNotWaitedOn) {
  Fixture f;
  f.publish_parakeet_files();
  const fs::path cache = f.models / kParakeetModelId;
  fs::create_directories(cache);
  for (const auto& [name, body] : f.parakeet) test::write_file(cache / name, body);
  ASSERT_EQ(::mkfifo((cache / "manifest.json").c_str(), 0600), 0);
  Result<fs::path> r = fail(std::string("not called"));
  EXPECT_TRUE(test::answers_before(cache / "manifest.json", std::chrono::seconds(2), [&] {
    r = ensure_parakeet_model(f.host);
  })) << "the download waited on the FIFO";
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(verify_parakeet_manifest(*r));
  // The folder's own check answers at once too.
  ASSERT_TRUE(fs::remove(cache / "manifest.json"));
  ASSERT_EQ(::mkfifo((cache / "manifest.json").c_str(), 0600), 0);
  Status verified = ok();
  EXPECT_TRUE(test::answers_before(cache / "manifest.json", std::chrono::seconds(2),
                                   [&] { verified = verify_parakeet_manifest(cache); }));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text,
            "Missing model manifest (" + (cache / "manifest.json").string() + "): Not a regular file: manifest.json");
}

// An archive that does not unpack to the model goes with the failure, so
// the next download fetches it anew instead of failing the same way.
TEST(ParakeetDownload, AnArchiveThatFailsToUnpackIsNotKept) {
  Fixture f;
  f.server.on("/release/" + std::string(kParakeetArchiveName), [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not a bzip2 archive at all", "application/x-bzip2");
  });
  auto r = ensure_parakeet_model(f.host);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Failed to extract archive: ")) << r.error().text;
  EXPECT_FALSE(fs::exists(f.models / kParakeetArchiveName));
}

// What a download killed mid-unpack left goes at the next start, before any
// download; the folder of a program that still runs stays.
TEST(ParakeetDownload, UnpackingFoldersOfAKilledRunAreRemovedAtTheNextStart) {
  Fixture f;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string prefix = "." + std::string(kParakeetModelId) + ".unpack-";
  const fs::path killed = f.models / (prefix + std::to_string(ended) + "-3");
  const fs::path running = f.models / (prefix + "1-0");
  for (const auto& folder : {killed, running}) {
    fs::create_directories(folder / std::string(kParakeetLegacyName));
    test::write_file(folder / std::string(kParakeetLegacyName) / "encoder.int8.onnx", "x");
  }
  remove_left_over_parakeet_unpacking();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running));
}

// Unpacking folders that a killed download left go at the next download;
// one of a program that still runs stays.
TEST(ParakeetDownload, UnpackingFoldersOfAKilledRunAreRemovedAtTheNextDownload) {
  Fixture f;
  f.publish_parakeet_files();
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string prefix = "." + std::string(kParakeetModelId) + ".unpack-";
  const fs::path killed = f.models / (prefix + std::to_string(ended) + "-3");
  const fs::path running = f.models / (prefix + "1-0");  // init runs as long as the machine
  const fs::path other = f.models / ".unrelated-unpack-5-0";
  for (const auto& folder : {killed, running, other}) {
    fs::create_directories(folder / std::string(kParakeetLegacyName));
    for (int i = 0; i < 50; ++i) test::write_file(folder / std::string(kParakeetLegacyName) / std::to_string(i), "x");
  }
  ASSERT_TRUE(ensure_parakeet_model(f.host));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other));
}

// Files whose digests differ from the model's manifest are no model: the
// download fails with the mismatch, and neither the status nor the next
// resolution reports them installed.
TEST(ParakeetDownload, AModelThatFailsItsDigestsIsNotReportedInstalled) {
  Fixture f([](json::Json& files) { files["joiner.int8.onnx"]["sha256"] = std::string(64, 'a'); });
  f.publish_parakeet_files();
  auto r = ensure_parakeet_model(f.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "SHA-256 mismatch for joiner.int8.onnx");
  auto status = parakeet_model_status(false, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->installed);
  EXPECT_EQ(status->source, "missing");
  EXPECT_FALSE(status->path);
  for (auto name : kParakeetFiles) EXPECT_FALSE(fs::exists(f.models / kParakeetModelId / name)) << name;
}

TEST(ParakeetDownload, AnArchiveWithoutAManifestIsNotTrusted) {
  test::ModelHome home;
  ModelServer server;  // publishes nothing
  std::map<std::string, std::string> contents;
  for (auto name : kParakeetFiles) contents[std::string(name)] = std::string(name);
  infra::model_cache::ModelCache cache(server.base());
  test::RecordingEvents events;
  ModelHost host{cache, events, server.origin() + "/release/a.tar.bz2", ""};
  test::TempDir work;
  fs::create_directories(work / std::string(kParakeetLegacyName));
  for (const auto& [name, body] : contents) test::write_file(work / std::string(kParakeetLegacyName) / name, body);
  ASSERT_EQ(test::run_command({"tar", "-cjf", (work / "a.tar.bz2").string(), "-C", work.path().string(),
                               std::string(kParakeetLegacyName)})
                .exit_code,
            0);
  auto bytes = test::read_file(work / "a.tar.bz2");
  server.on("/release/a.tar.bz2",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "x/y"); });
  auto r = ensure_parakeet_model(host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Cannot verify the model archive without its manifest: Model is not published in CDN manifest: "
            "/models/nemo-parakeet-tdt-0.6b-v3-int8/manifest.json");
  EXPECT_FALSE(parakeet_model_files_present(home.models / kParakeetModelId));
  EXPECT_EQ(server.hits("/release/a.tar.bz2"), 0);  // not even downloaded
}

TEST(ParakeetDownload, WithoutTheFilesAndTheArchiveTheDownloadsTextIsTheAnswer) {
  Fixture f;  // the manifest is published, the files are not, the archive is missing
  auto r = ensure_parakeet_model(f.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Download failed (" + f.host.parakeet_archive_url + "): HTTP 404 Not Found");
}

TEST(ParakeetDownload, AStaleCacheIsRebuilt) {
  Fixture f;
  f.publish_parakeet_files();
  const fs::path cache = f.models / kParakeetModelId;
  for (auto name : kParakeetFiles) {
    fs::create_directories(cache);
    test::write_file(cache / name, "old");
  }
  test::write_file(cache / "manifest.json", R"({"files":{}})");
  test::LogCapture logs;
  ASSERT_TRUE(ensure_parakeet_model(f.host));
  EXPECT_TRUE(logs.contains("Parakeet cache failed manifest verification; re-downloading"));
  for (const auto& [name, body] : f.parakeet) EXPECT_EQ(test::read_file(cache / name), body);
}

TEST(ParakeetManifest, Faults) {
  test::TempDir dir;
  for (auto name : kParakeetFiles) test::write_file(dir / name, std::string(name));
  struct Case {
    const char* manifest;  // null: no manifest file
    std::string error;
  };
  const std::string enc = test::sha256_hex("encoder.int8.onnx"), dec = test::sha256_hex("decoder.int8.onnx");
  std::string enc_upper = enc;
  for (auto& c : enc_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string partial =
      R"({"files":{"encoder.int8.onnx":{"sha256":")" + enc + R"("},"decoder.int8.onnx":{"sha256":")" + dec + R"("}}})";
  const std::string upper = R"({"files":{"encoder.int8.onnx":{"sha256":")" + enc_upper + R"("}}})";
  const Case cases[] = {
      {R"({"version":1})", "Model manifest is missing the files section"},
      {R"([])", "Model manifest is missing the files section"},
      {"{", "Invalid model manifest: "},
      {partial.c_str(), "Manifest is missing SHA for joiner.int8.onnx"},
      {upper.c_str(), "SHA-256 mismatch for encoder.int8.onnx"},
      {nullptr, "Missing model manifest (" + (dir / "manifest.json").string() + "): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(dir / "manifest.json");
    if (c.manifest) test::write_file(dir / "manifest.json", c.manifest);
    auto r = verify_parakeet_manifest(dir.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
  }
}

TEST(WhisperAndVocalsDownload, FilesInOrderAndTheirFailures) {
  Fixture f;
  // Whisper: config.json is not published, so nothing else is asked for.
  auto unpublished = download_whisper_model_files(f.host);
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().text,
            "Failed to download Whisper config.json: Model is not published in CDN manifest: "
            "/models/whisper-large-v3-turbo-dml/config.json");
  for (auto name : kWhisperFiles) {
    f.server.publish(std::string(kWhisperKeyPrefix) + "/" + std::string(name), "whisper " + std::string(name));
  }
  // The manifest of this run was fetched already: a new cache sees the new entries.
  infra::model_cache::ModelCache next_run(f.server.base());
  ModelHost host{next_run, f.events, "", ""};
  auto folder = download_whisper_model_files(host);
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_TRUE(whisper_model_status()->installed);
  ASSERT_TRUE(download_whisper_model_files(host));
  for (auto name : kWhisperFiles) EXPECT_EQ(f.file_hits(kWhisperKeyPrefix, name), 1);

  // Vocals: an incomplete folder named by the environment is left alone; the
  // download fills the default folder.
  test::TempDir other;
  test::write_file(other / std::string(kVocalsModelFile), "partial");
  setenv("HALVEX_VOCALS_MODEL_DIR", other.path().c_str(), 1);
  auto missing = download_vocals_model(host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().text,
      "Failed to download config.json: Model is not published in CDN manifest: /models/uvr-mdx-net-voc-ft/config.json");
  EXPECT_EQ(f.file_hits(kVocalsKeyPrefix, kVocalsModelFile), 0);
  for (auto name : kVocalsFiles)
    f.server.publish(std::string(kVocalsKeyPrefix) + "/" + std::string(name), "vocals " + std::string(name));
  infra::model_cache::ModelCache third_run(f.server.base());
  ModelHost vocals_host{third_run, f.events, "", ""};
  auto vocals = download_vocals_model(vocals_host);
  ASSERT_TRUE(vocals) << vocals.error().text;
  EXPECT_EQ(*vocals, f.models / kVocalsModelName);
  EXPECT_EQ(test::read_file(other / std::string(kVocalsModelFile)), "partial");
  ASSERT_TRUE(download_vocals_model(vocals_host));
  EXPECT_EQ(f.file_hits(kVocalsKeyPrefix, kVocalsModelFile), 1);
}

}  // namespace
}  // namespace hx::transcription::models
