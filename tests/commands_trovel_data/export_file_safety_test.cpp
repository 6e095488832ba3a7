// The export and data file commands open only regular files of the
// project's own folders: a link planted there is not followed, a FIFO does
// not hold a command up, and a render's file reaches its export name only
// when it is finished.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "trovel/data/files.h"

namespace hx::commands {
namespace {

using hx::test::error_of;

namespace fs = std::filesystem;
using test_support::CommandFixture;

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The constructor gives every test an existing exports folder and a file outside the project,
// whose text "keep me" shows whether a command reached through a link.
class ExportFileSafety : public CommandFixture {
 protected:
  ExportFileSafety() {
    fs::create_directories(exports());
    hx::test::write_file(home.home() / "outside.txt", "keep me");
  }
  fs::path exports() const { return data(kId) / "exports"; }
  // The bytes travel as the raw body and the rest as headers. The position is fixed at 0, so a
  // write that got through would replace the start of the file.
  Reply chunk(const std::string& command, const std::string& name, const std::string& bytes) {
    return call_raw(command, bytes,
                    {{"x-trovel-project-id", kId}, {"x-trovel-file-name", name}, {"x-trovel-position", "0"}});
  }
  Reply on_file(const std::string& command, const std::string& name) {
    return call(command, {{"projectId", kId}, {"fileName", name}});
  }
  Reply finish_file(const std::string& partial, const std::string& name) {
    return call("finish_trovel_export_file", {{"projectId", kId}, {"partialFileName", partial}, {"fileName", name}});
  }
};

TEST_F(ExportFileSafety, ALinkInTheProjectFoldersIsRefusedAndItsTargetLeftAlone) {
  // The links point at a file that exists and can be read, so following one would succeed; an
  // error can only come from the link itself being noticed.
  fs::create_symlink(home.home() / "outside.txt", exports() / "clip.mp4");
  fs::create_symlink(home.home() / "outside.txt", data(kId) / "notes.json");
  // The sentence names the link and not its target, so the answer does not give away where the
  // link leads.
  const std::string refused = "Refusing to open a link: clip.mp4";
  EXPECT_EQ(error_of(chunk("write_trovel_export_file_bytes_at", "clip.mp4", "overwritten")), refused);
  EXPECT_EQ(error_of(on_file("stat_trovel_export_file", "clip.mp4")), refused);
  EXPECT_EQ(error_of(on_file("get_trovel_export_file_path", "clip.mp4")), refused);
  EXPECT_EQ(error_of(on_file("read_trovel_export_file_bytes", "clip.mp4")), refused);
  EXPECT_EQ(error_of(chunk("write_trovel_project_data_bytes_at", "notes.json", "overwritten")),
            "Refusing to open a link: notes.json");
  EXPECT_EQ(error_of(on_file("read_trovel_project_data_file", "notes.json")), "Refusing to open a link: notes.json");
  EXPECT_EQ(hx::test::read_file(home.home() / "outside.txt"), "keep me");
}

// A FIFO in place of a file answers at once. Should a command wait on it
// all the same, the test lets it go after a few seconds by opening the
// other end, so the failure shows instead of hanging the run.
TEST_F(ExportFileSafety, AFifoInPlaceOfAFileAnswersAtOnce) {
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and no one
  // does here.
  ASSERT_EQ(::mkfifo((exports() / "clip.mp4").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((data(kId) / "notes.json").c_str(), 0600), 0);
  // The clip command below is given no file name and still answers about clip-trimmed.mp4, so this
  // name has to match the one it uses by itself.
  ASSERT_EQ(::mkfifo((data(kId) / "clip-trimmed.mp4").c_str(), 0600), 0);
  const json::Json file = {{"projectId", kId}, {"fileName", "clip.mp4"}};
  struct Case {
    std::string command;
    json::Json args;
    std::string expected;
    // The path the release thread opens if the command hangs; it has to be the same FIFO the
    // command was pointed at.
    fs::path fifo;
  };
  const std::vector<Case> cases = {
      {"read_trovel_export_file_bytes", file, "Not a regular file: clip.mp4", exports() / "clip.mp4"},
      {"stat_trovel_export_file", file, "Not a regular file: clip.mp4", exports() / "clip.mp4"},
      {"get_trovel_export_file_path", file, "Not a regular file: clip.mp4", exports() / "clip.mp4"},
      {"read_trovel_project_data_file",
       {{"projectId", kId}, {"fileName", "notes.json"}},
       "Not a regular file: notes.json",
       data(kId) / "notes.json"},
      // The studio commands hand the trimmed clip to the decoder.
      {"extract_trovel_studio_clip",
       {{"projectId", kId}, {"startSec", 1.0}, {"endSec", 2.0}},
       "Not a regular file: clip-trimmed.mp4",
       data(kId) / "clip-trimmed.mp4"},
      {"extract_trovel_studio_thumbnails",
       {{"projectId", kId}, {"videoFileName", "clip-trimmed.mp4"}},
       "Not a regular file: clip-trimmed.mp4",
       data(kId) / "clip-trimmed.mp4"},
      {"stage_trovel_studio_import",
       {{"projectId", kId},
        {"manifestFileName", "m.json"},
        {"videoFileName", "clip-trimmed.mp4"},
        {"manifestContents", "{}"}},
       "Not a regular file: clip-trimmed.mp4",
       data(kId) / "clip-trimmed.mp4"},
  };
  for (const auto& c : cases) {
    // The lock, the flag and the thread are made anew for each case, so an answer to one command
    // cannot count for the next.
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    std::thread release([&] {
      std::unique_lock lock(m);
      // The predicate is checked before waiting, so an answer given before this thread gets going
      // is not missed. It returns true as soon as the command has answered, and false after five
      // seconds without an answer.
      if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered; })) return;
      // With O_NONBLOCK this open fails at once when no reader is waiting, instead of blocking
      // this thread and with it the join below. If a reader is waiting, the open frees it and the
      // close gives it end of file.
      const int fd = ::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    const auto started = std::chrono::steady_clock::now();
    auto reply = call(c.command, c.args);
    // The time is taken before the join, so it covers the command alone.
    const auto took = std::chrono::steady_clock::now() - started;
    {
      // The flag is set under the mutex the waiting thread uses, so the change cannot fall between
      // its check and its sleep.
      std::lock_guard lock(m);
      answered = true;
    }
    cv.notify_all();
    release.join();
    EXPECT_EQ(error_of(reply), c.expected) << c.command;
    // The limit must stay below the five seconds of the release thread: a command that had to be
    // freed takes about five seconds and fails here, even if its error text is right.
    EXPECT_LT(took, std::chrono::seconds(2)) << c.command;
  }
  // The chunk writes take a raw body and headers, so they do not fit the table above and are
  // checked apart.
  EXPECT_EQ(error_of(chunk("write_trovel_export_file_bytes_at", "clip.mp4", "x")), "Not a regular file: clip.mp4");
  EXPECT_EQ(error_of(chunk("write_trovel_project_data_bytes_at", "notes.json", "x")), "Not a regular file: notes.json");
}

TEST_F(ExportFileSafety, AFinishedRenderMovesToItsNameAndNothingElseIsReplaced) {
  const auto finish = [&](const std::string& partial, const std::string& name) { return finish_file(partial, name); };
  // error_of gives "<ok>" for a reply that is not an error, which lets success and refusal be
  // compared in the same way.
  ASSERT_EQ(error_of(chunk("write_trovel_export_file_bytes_at", "a.mp4.partial", "video")), "<ok>");
  EXPECT_EQ(error_of(finish("a.mp4.partial", "a.mp4")), "<ok>");
  EXPECT_EQ(hx::test::read_file(exports() / "a.mp4"), "video");
  // The file is moved and not copied, so the partial name must be gone.
  EXPECT_FALSE(fs::exists(exports() / "a.mp4.partial"));

  hx::test::write_file(exports() / "b.mp4.partial", "second");
  // An export that already has the name wins: a.mp4 keeps "video" and does not become "second".
  EXPECT_EQ(error_of(finish("b.mp4.partial", "a.mp4")), "Export file already exists: a.mp4");
  EXPECT_EQ(hx::test::read_file(exports() / "a.mp4"), "video");
  // There is no b.mp4 on disk, yet the answer is about its name, so the partial ending is checked
  // before the file is looked for.
  EXPECT_EQ(error_of(finish("b.mp4", "c.mp4")), "Invalid partial export file name: b.mp4");
  // This name has the right ending but contains a path, and the general rule for names answers
  // before the one for partial names.
  EXPECT_EQ(error_of(finish("../b.mp4.partial", "c.mp4")), "Invalid export file name: ../b.mp4.partial");
  fs::create_symlink(home.home() / "outside.txt", exports() / "l.mp4.partial");
  EXPECT_EQ(error_of(finish("l.mp4.partial", "l.mp4")), "Refusing to open a link: l.mp4.partial");
  // A move would have put the link itself under the export name, where later commands would meet
  // it.
  EXPECT_FALSE(fs::exists(exports() / "l.mp4"));
  EXPECT_EQ(error_of(finish("gone.mp4.partial", "gone.mp4")), "No such file or directory (os error 2)");
}

TEST_F(ExportFileSafety, PartialFilesOfEarlierRunsAreRemovedAtTheNextStart) {
  hx::test::write_file(exports() / "old.mp4.partial", "cut off");
  hx::test::write_file(exports() / "done.mp4", "finished");
  // The link has the partial ending and is made before the cutoff is taken, so only its being a
  // link can spare it.
  fs::create_symlink(home.home() / "outside.txt", exports() / "link.mp4.partial");
  const auto started = fs::file_time_type::clock::now();
  // The file times are set by hand, ten seconds before the cutoff and one second after it, so the
  // result does not hang on how finely the file system keeps time.
  fs::last_write_time(exports() / "old.mp4.partial", started - std::chrono::seconds(10));
  hx::test::write_file(exports() / "new.mp4.partial", "this run's");
  fs::last_write_time(exports() / "new.mp4.partial", started + std::chrono::seconds(1));

  // Of four entries one goes: done.mp4 lacks the ending, new.mp4.partial is later than the cutoff,
  // and the link is passed over.
  EXPECT_EQ(trovel::remove_stale_partial_exports(started), 1u);
  EXPECT_FALSE(fs::exists(exports() / "old.mp4.partial"));
  EXPECT_EQ(hx::test::read_file(exports() / "new.mp4.partial"), "this run's");
  EXPECT_EQ(hx::test::read_file(exports() / "done.mp4"), "finished");
  EXPECT_TRUE(fs::is_symlink(exports() / "link.mp4.partial"));
  EXPECT_EQ(hx::test::read_file(home.home() / "outside.txt"), "keep me");
}

// A link in place of the exports folder or of the data folder, pointing at
// a folder outside the project that holds a partial-looking file and a
// day-old file of someone else's: every export operation and the data
// chunk write are refused with one sentence, nothing is made, changed or
// removed outside, and the start-up purge passes the folder over.
TEST_F(ExportFileSafety, ALinkInPlaceOfTheExportsOrDataFolderIsRefusedAndNothingOutsideIsTouched) {
  const fs::path outside = home.home() / "elsewhere";
  const auto started = fs::file_time_type::clock::now();
  const auto outside_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to make the lists before
    // and after comparable.
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Case {
    std::string linked;  // the folder replaced by a link
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"exports", "Refusing a link in place of the project's exports folder."},
      {"data", "Refusing a link in place of the project's data folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked);
    // This clears the real folders the constructor made, or the last round's link, to make room
    // for the new link. remove_all deletes a link without following it.
    fs::remove_all(data(kId));
    fs::remove_all(outside);
    fs::create_directories(outside);
    hx::test::write_file(outside / "x.mp4.partial", "someone's partial");
    hx::test::write_file(outside / "notes.txt", "a day old");
    hx::test::write_file(outside / "clip.mp4", "someone's video");
    // One day is well before the cutoff, so a purge that followed the link would remove
    // x.mp4.partial and return 1 instead of 0.
    fs::last_write_time(outside / "x.mp4.partial", started - std::chrono::hours(24));
    fs::last_write_time(outside / "notes.txt", started - std::chrono::hours(24));
    if (c.linked == "exports") {
      fs::create_directories(data(kId));
      fs::create_directory_symlink(outside, exports());
    } else {
      // Only the parent is made, because the link itself has to take the name of the data folder.
      fs::create_directories(data(kId).parent_path());
      fs::create_directory_symlink(outside, data(kId));
    }
    const std::vector<std::string> before = outside_files();

    // This name does not exist outside, so it would show a file being created; clip.mp4 on the
    // next line would show one being overwritten.
    EXPECT_EQ(error_of(chunk("write_trovel_export_file_bytes_at", "new.mp4.partial", "video")), c.sentence);
    EXPECT_EQ(error_of(chunk("write_trovel_export_file_bytes_at", "clip.mp4", "overwritten")), c.sentence);
    EXPECT_EQ(error_of(finish_file("x.mp4.partial", "x.mp4")), c.sentence);
    EXPECT_EQ(error_of(on_file("stat_trovel_export_file", "clip.mp4")), c.sentence);
    EXPECT_EQ(error_of(on_file("get_trovel_export_file_path", "clip.mp4")), c.sentence);
    EXPECT_EQ(error_of(on_file("read_trovel_export_file_bytes", "clip.mp4")), c.sentence);
    EXPECT_EQ(error_of(on_file("remove_trovel_export_file", "clip.mp4")), c.sentence);
    EXPECT_EQ(error_of(call("ensure_trovel_project_exports_dir", {{"projectId", kId}})), c.sentence);
    // These commands work in the data folder directly and meet a link only when that folder is the
    // one replaced.
    if (c.linked == "data") {
      EXPECT_EQ(error_of(chunk("write_trovel_project_data_bytes_at", "notes.txt", "overwritten")), c.sentence);
      EXPECT_EQ(error_of(call("ensure_trovel_project_data_dir", {{"projectId", kId}})), c.sentence);
      EXPECT_EQ(error_of(on_file("read_trovel_project_data_file", "notes.txt")), c.sentence);
      EXPECT_EQ(error_of(call("write_trovel_project_data_file",
                              {{"projectId", kId}, {"fileName", "notes.txt"}, {"contents", "overwritten"}})),
                c.sentence);
      // Here the contents are a JSON list of byte values, and the name is new, so this checks
      // creation where the call before it checks overwriting.
      EXPECT_EQ(error_of(call("write_trovel_project_data_bytes",
                              {{"projectId", kId}, {"fileName", "new.json"}, {"contents", {1, 2}}})),
                c.sentence);
    }
    EXPECT_EQ(trovel::remove_stale_partial_exports(started), 0u);

    EXPECT_EQ(outside_files(), before) << "nothing made or removed outside";
    // With the data folder linked, creating exports beneath it would have made this very folder
    // outside.
    EXPECT_FALSE(fs::exists(outside / "exports"));
    EXPECT_EQ(hx::test::read_file(outside / "x.mp4.partial"), "someone's partial");
    EXPECT_EQ(hx::test::read_file(outside / "notes.txt"), "a day old");
    EXPECT_EQ(hx::test::read_file(outside / "clip.mp4"), "someone's video");
  }
}

}  // namespace
}  // namespace hx::commands
