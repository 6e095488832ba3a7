/*
 * Exercises a single model download against a local HTTP server: its result, the progress it
 * reports, and the temporary files it leaves or clears away. Transfer tests script routes on a
 * ModelServer, download into a temporary folder, then look at the destination, the .part files
 * beside it and the payloads gathered by RecordingEvents. Cleaning up after a dead process needs
 * real processes, so one test forks a child and another starts this same binary again, kills it in
 * mid-transfer and downloads the file anew. The last tests check temporary names and file hashing
 * without a server.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "infra/model_cache/download.h"
#include "infra/model_cache/model_cache.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace hx::infra::model_cache {
namespace {
namespace fs = std::filesystem;
using test::ModelServer;
using test::RecordingEvents;

// Looks at the direct entries of `dir` only. The folder has to exist, since directory_iterator
// throws otherwise; callers that may find none check first.
bool part_files_left(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().string().ends_with(".part")) return true;
  return false;
}

// The temporary files of downloads into `dir / (stem + ext)`, with their sizes.
std::map<std::string, std::uintmax_t> parts_of(const fs::path& dir, const std::string& stem, const std::string& ext) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // With stem "model" and ext ".onnx" this takes both "model.7-1.onnx.part" and the untagged
    // "model.onnx.part", but not the finished "model.onnx" or a part of "other.onnx".
    if (name.starts_with(stem + ".") && name.ends_with(ext + ".part")) out[name] = e.file_size();
  }
  return out;
}

// Checks `done` about every millisecond until it holds; false after 30 s.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    // The deadline is looked at only after a failed check, so `done` runs at least once. The
    // steady clock keeps a change of the system time from shortening or stretching the wait.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs one table of transfers, a route with the expected size and digest for each row, and holds
// every outcome to the same rules: no .part file stays, and the last event agrees with the
// returned result.
TEST(ModelDownload, OutcomesOfOneTransfer) {
  ModelServer server;
  const std::string body = test::pattern_bytes(200'000);
  const std::string digest = test::sha256_hex(body);
  server.on("/file", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "x/y"); });
  // The response is complete as HTTP, with its own length of 100. Only the caller's expected size
  // of 200 can show that bytes are missing.
  server.on("/short",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(body.substr(0, 100), "x/y"); });
  server.on("/broken", [&](const httplib::Request&, httplib::Response& res) {
    // Declares the whole body, sends half, then drops the connection.
    res.set_content_provider(body.size(), "x/y", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // The first call has offset 0 and writes 100,000 of the 200,000 declared bytes. The second
      // has offset 100,000, which reaches the half, and returning false ends the response there.
      if (offset >= body.size() / 2) return false;
      sink.write(body.data(), body.size() / 2);
      return true;
    });
  });
  server.on("/off", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://example.com/x"); });
  // /hop/N redirects N more times before the file.
  server.on("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "x/y"); });
  // `n` is captured by value because the handlers run after the loop has moved on. /hop/10 takes
  // ten redirects, 10 to 9 and so on down to 1 and then /file, which is just allowed; /hop/11
  // needs one more and must fail.
  for (int n = 1; n <= 11; ++n)
    server.on("/hop/" + std::to_string(n), [&, n](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(n == 1 ? "/file" : "/hop/" + std::to_string(n - 1));
    });

  struct Case {
    std::string path;
    // Without a value the download gets no size to hold the body to, and the reported total comes
    // from the response instead.
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;
    std::string error;  // empty: success; "{}" stands for the address
    bool events;        // whether any event is emitted
  };
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Errors are compared as prefixes. Rows whose text goes on with a detail that depends on how the
  // bytes arrived, such as the count at which an oversized body was cut off, stop before it. The
  // events column is false where the transfer fails before any file content is accepted: a 404,
  // too many redirects, a refused address.
  const Case cases[] = {
      {"/file", body.size(), digest, "", true},
      {"/file", body.size(), upper, "", true},
      {"/file", std::nullopt, std::nullopt, "", true},
      {"/file", body.size(), test::sha256_hex("other"), "Download checksum mismatch ({})", true},
      {"/short", 200, std::nullopt, "Download incomplete ({}): 100/200 bytes", true},
      {"/file", 1000, std::nullopt, "Download incomplete ({}): ", true},  // cut off at the first excess
      {"/missing", 10, std::nullopt, "Download failed ({}): HTTP 404 Not Found", false},
      {"/hop/10", body.size(), digest, "", true},
      {"/hop/11", body.size(), digest, "Download failed ({}): too many redirects (more than 10)", false},
      {"/broken", body.size(), digest, "Download interrupted ({}): ", true},
      // Plain http leaves this machine on no hop.
      {"/off", 10, std::nullopt,
       "HTTP client error: only https addresses (or http on this machine) are allowed: http://example.com/x", false},
      {"/empty", 0, test::sha256_hex(""), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::TempDir dir;
    // The folder "sub" does not exist yet, so a successful row also shows that the download
    // creates the missing parent.
    const fs::path dest = dir / "sub" / "model.onnx";
    RecordingEvents events;
    const std::string address = server.origin() + c.path;
    auto r = download_to_file(events, address, dest, "/models/m/model.onnx", c.size, c.sha);
    auto payloads = events.payloads();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      const std::string expect = c.path == "/empty" ? "" : body;
      EXPECT_EQ(test::read_file(dest), expect);
      // Even the empty file gets two events, an opening one and a closing one, both with 0 bytes
      // received.
      ASSERT_GE(payloads.size(), 2u);
      EXPECT_EQ(payloads.back()["done"], true);
      EXPECT_TRUE(payloads.back()["error"].is_null());
      EXPECT_EQ(payloads.back()["received"], expect.size());
      EXPECT_EQ(payloads.front()["received"], 0);
    } else {
      ASSERT_FALSE(r);
      std::string expected = c.error;
      // The error names the address that was asked for, not the hop where things stopped: /hop/11
      // fails with /hop/11 in its text. The row for /off has no placeholder because there the
      // redirect's target is named.
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, address);
      EXPECT_TRUE(r.error().text.starts_with(expected)) << r.error().text;
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_EQ(!payloads.empty(), c.events);
      if (c.events) {
        // Once progress has been reported, a failure must still close it with a done event
        // carrying the returned text, or a listener would wait for an end that never comes.
        EXPECT_EQ(payloads.back()["done"], true);
        EXPECT_EQ(payloads.back()["error"], r.error().text);
      }
    }
    // A row that fails early may not have created "sub", and listing a missing folder would throw.
    if (fs::exists(dir / "sub")) { EXPECT_FALSE(part_files_left(dir / "sub")); }
    for (const auto& p : payloads) {
      EXPECT_EQ(p["path"], "/models/m/model.onnx");
      // The caller's size wins over the declared length: /short reports a total of 200 although
      // the server announces 100.
      EXPECT_EQ(p["total"], c.size ? json::Json(*c.size) : json::Json(body.size()));
    }
  }
}

TEST(ModelDownload, AFailedDownloadLeavesTheOldFileAlone) {
  ModelServer server;
  server.on("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("new contents", "x/y"); });
  test::TempDir dir;
  test::write_file(dir / "model.onnx", "old contents");
  RecordingEvents events;
  // "new contents" is 12 bytes long, so the size check passes and only the digest is wrong. The
  // failure thus comes after the whole body has arrived, the latest point at which the old file
  // could still be lost.
  auto r = download_to_file(events, server.origin() + "/f", dir / "model.onnx", "p", 12, test::sha256_hex("else"));
  ASSERT_FALSE(r);
  EXPECT_EQ(test::read_file(dir / "model.onnx"), "old contents");
  EXPECT_FALSE(part_files_left(dir.path()));
}

TEST(ModelDownload, TemporaryFilesOfEndedDownloadsOfTheDestinationGo) {
  // A process that has ended, as a killed download's is.
  const pid_t gone = fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers copied from
  // the test process.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Waiting for the child also reaps it. Until then it would be a zombie whose process id still
  // exists, and its file could pass for that of a running download.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  ModelServer server;
  server.on("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("contents", "x/y"); });
  test::TempDir dir;
  const std::string ended = fmt::format("model.{}-0.onnx.part", gone);
  // The parent of the test process serves as a process that is alive but is not this one.
  const std::string running = fmt::format("model.{}-3.onnx.part", getppid());
  const std::string other = fmt::format("other.{}-0.onnx.part", gone);
  for (const auto& name : {ended, std::string("model.onnx.part"), running, other, std::string("model.onnx.bak")})
    test::write_file(dir / name, "partial");
  RecordingEvents events;
  ASSERT_TRUE(download_to_file(events, server.origin() + "/f", dir / "model.onnx", "p", std::nullopt, std::nullopt));
  EXPECT_EQ(test::read_file(dir / "model.onnx"), "contents");
  // Comparing the whole set of names catches a file that was wrongly removed as well as one that
  // was wrongly left.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  // A running process's download and other files stay.
  EXPECT_EQ(left, (std::set<std::string>{"model.onnx", running, other, "model.onnx.bak"}));
}

// Run in a child process by AKilledDownloadsTemporaryFileGoesWithTheNextDownload:
// downloads one published file until the parent kills it.
TEST(ModelDownloadChild, DownloadsUntilKilled) {
  const char* base = std::getenv("HX_TEST_MODEL_SERVER");
  const char* to = std::getenv("HX_TEST_DOWNLOAD_TO");
  // In an ordinary run of the whole binary the two variables are not set, and this test skips
  // itself.
  if (!base || !to) GTEST_SKIP() << "run by ModelDownload.AKilledDownloadsTemporaryFileGoesWithTheNextDownload";
  ModelCache cache(base);
  RecordingEvents events;
  (void)cache.ensure(events, to, "/models/m/model.onnx");  // killed before it ends
}

TEST(ModelDownload, AKilledDownloadsTemporaryFileGoesWithTheNextDownload) {
  const std::string body = test::pattern_bytes(300'000, 9);
  // The held files send their first 64 KiB, then wait for the latch.
  std::promise<void> latch;
  std::shared_future<void> released = latch.get_future().share();
  // A promise accepts only one value and throws on a second set_value. The flag lets both the test
  // body and the exit guard call `release`.
  bool let_go = false;
  auto release = [&] {
    if (!let_go) latch.set_value();
    let_go = true;
  };
  ModelServer server;
  auto held = [&body, released](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "x/y", [&body, released](size_t offset, size_t, httplib::DataSink& sink) {
      // The first call passes with offset 0 and sends 65,536 bytes. The next has offset 65,536,
      // blocks until the latch opens, and then sends the other 234,464 of the 300,000.
      if (offset > 0) released.wait();
      return sink.write(body.data() + offset, offset == 0 ? 65'536 : body.size() - offset);
    });
  };
  server.publish_entry("models/m/model.onnx", test::sha256_hex(body), body.size());
  server.publish_entry("models/m/other.onnx", test::sha256_hex(body), body.size());
  server.on("/v1/models/m/model.onnx", held);
  server.on("/v1/models/m/other.onnx", held);
  test::TempDir dir;
  const fs::path folder = dir / "m";
  ModelCache cache(server.base());
  RecordingEvents events;
  // Declared before the guard so that it is destroyed after it. The destructor of a future from
  // std::async waits for its task, and with the latch still closed an early return from a failed
  // assertion would hang there.
  std::future<std::expected<void, ModelFileError>> other;
  // Whatever happens below, the held answers end before the server stops.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } release_first{release};

  // A download of model.onnx in another process, killed once 64 KiB are in.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  pid_t child = 0;
  {
    // The child receives these through `environ` at the moment of the spawn, so they need to be
    // set only within this block.
    test::ScopedEnv base("HX_TEST_MODEL_SERVER", server.base());
    test::ScopedEnv to("HX_TEST_DOWNLOAD_TO", (folder / "model.onnx").string());
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Sends the child's standard output and error to /dev/null, so its own test report does not
    // mix with this one.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    std::string filter = "--gtest_filter=ModelDownloadChild.DownloadsUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &quiet, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
  }
  // SIGKILL gives the child no chance to tidy up, which is what leaves its .part file behind. The
  // wait then makes sure the process is really gone before the next download judges that file.
  auto reaped = [&] {
    ::kill(child, SIGKILL);
    return ::waitpid(child, nullptr, 0) == child;
  };
  auto has_64kib = [&folder](std::string stem) {
    // The returned check outlives this call, so it keeps its own copy of `stem`; `folder` belongs
    // to the test and can be held by reference.
    return [&folder, stem] {
      std::error_code ec;
      // The folder appears only once a download has created it. Until then the check answers
      // false, where listing it would throw.
      if (!fs::is_directory(folder, ec)) return false;
      auto parts = parts_of(folder, stem, ".onnx");
      return parts.size() == 1 && parts.begin()->second == 65'536;
    };
  };
  const bool started = eventually(has_64kib("model"));
  // The child is killed before `started` is asserted, so a failed start does not leave it running.
  ASSERT_TRUE(reaped());
  ASSERT_TRUE(started) << "the other process's download did not start";
  const auto killed = parts_of(folder, "model", ".onnx");
  ASSERT_EQ(killed.size(), 1u);  // what the killed download left

  // A live download of another file of the folder, in this process.
  other = std::async(std::launch::async,
                     [&] { return cache.ensure(events, folder / "other.onnx", "/models/m/other.onnx"); });
  ASSERT_TRUE(eventually(has_64kib("other")));
  const auto live = parts_of(folder, "other", ".onnx");

  // The next download of model.onnx: the killed one's file goes, the live
  // one's stays as it is.
  server.on("/v1/models/m/model.onnx",
            [&body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "x/y"); });
  ASSERT_TRUE(cache.ensure(events, folder / "model.onnx", "/models/m/model.onnx"));
  EXPECT_EQ(test::read_file(folder / "model.onnx"), body);
  EXPECT_TRUE(parts_of(folder, "model", ".onnx").empty()) << killed.begin()->first << " was left";
  // Compares names and sizes, so the live download's file must be neither removed nor replaced nor
  // touched in length.
  EXPECT_EQ(parts_of(folder, "other", ".onnx"), live);

  release();
  ASSERT_TRUE(other.get());
  EXPECT_EQ(test::read_file(folder / "other.onnx"), body);
  EXPECT_FALSE(part_files_left(folder));
}

TEST(ModelDownload, ProgressAboutEvery512KiB) {
  ModelServer server;
  // 2,098,152 bytes, four steps of 524,288 and 1,000 more. If each step is hit exactly there are
  // four middle events and six in all. If reads overshoot, by at most 65,535 a step, three steps
  // can end at 1,769,469, too late for a fourth, which gives five.
  const std::string body = test::pattern_bytes(2 * 1'048'576 + 1000);
  server.on("/big", [&](const httplib::Request&, httplib::Response& res) {
    // Full 64 KiB writes, the way a model file arrives.
    res.set_content_provider(body.size(), "x/y", [&](size_t offset, size_t, httplib::DataSink& sink) {
      sink.write(body.data() + offset, std::min<size_t>(65536, body.size() - offset));
      return true;
    });
  });
  test::TempDir dir;
  RecordingEvents events;
  ASSERT_TRUE(download_to_file(events, server.origin() + "/big", dir / "m.bin", "k", std::nullopt, std::nullopt));
  auto payloads = events.payloads();
  // 0, then one each time 512 KiB more arrived (reads of at most 64 KiB
  // overshoot by less than one read), then the last.
  ASSERT_GE(payloads.size(), 5u);
  ASSERT_LE(payloads.size(), 6u);
  EXPECT_EQ(payloads.front()["received"], 0);
  std::uint64_t last = 0;
  // Leaves out the first event and the last. The closing one reports whatever remained and may
  // come after much less than 512 KiB.
  for (std::size_t i = 1; i + 1 < payloads.size(); ++i) {
    auto received = payloads[i]["received"].get<std::uint64_t>();
    EXPECT_GE(received - last, 524'288u);
    EXPECT_LT(received - last, 524'288u + 65'536u);
    EXPECT_EQ(payloads[i]["done"], false);
    last = received;
  }
  EXPECT_EQ(payloads.back()["received"], body.size());
  EXPECT_EQ(payloads.back()["total"], body.size());  // the declared length
}

TEST(ModelDownload, RefusesPlainHttpOffThisMachine) {
  test::TempDir dir;
  RecordingEvents events;
  auto r = download_to_file(events, "http://example.com/v1/models/x", dir / "x", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("HTTP client error: ")) << r.error().text;
  // The address is refused before any progress is reported, so a listener hears nothing of it.
  EXPECT_TRUE(events.payloads().empty());
}

TEST(ModelDownload, TemporaryNames) {
  EXPECT_EQ(temporary_download_path("/m/encoder.int8.onnx", ""), fs::path("/m/encoder.int8.onnx.part"));
  // Only the last extension is split off, and its dot is written even when there is none, hence
  // the two dots here. "encoder.int8.onnx" above keeps "encoder.int8" as its stem.
  EXPECT_EQ(temporary_download_path("/m/tokens", ""), fs::path("/m/tokens..part"));
  EXPECT_EQ(temporary_download_path("/m/model.onnx", "7-1"), fs::path("/m/model.7-1.onnx.part"));
  // The number after the dash keeps two downloads of one destination apart when the first part of
  // the tag is the same.
  EXPECT_NE(temporary_download_path("/m/model.onnx", "7-1"), temporary_download_path("/m/model.onnx", "7-2"));
}

TEST(ModelDownload, HashesAFile) {
  test::TempDir dir;
  const std::string data = test::pattern_bytes(300'000, 3);
  test::write_file(dir / "f", data);
  EXPECT_EQ(sha256_file(dir / "f").value(), test::sha256_hex(data));
  auto missing = sha256_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("Cannot read file: "));
  // A folder exists but has no bytes to read, and it gets a different text from a missing file.
  auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text.starts_with("Cannot hash file: ")) << folder.error().text;
}

}  // namespace
}  // namespace hx::infra::model_cache
