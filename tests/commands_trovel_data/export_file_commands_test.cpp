/*
 * Drives the export file commands through the command table's call path and compares the exact
 * JSON or error text they answer. Files are mostly put straight on disk under the project's
 * folders, so a test depends on one command at a time; afterwards the disk and the recording
 * opener show what a command really did, or that a refused one did nothing. The last test covers
 * staging a studio import, which works in the data folder itself and not in exports.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "command_fixture.h"

namespace hx::commands {
namespace {

using hx::test::error_of;

namespace fs = std::filesystem;
using test_support::CommandFixture;
using OpenerCall = hx::test::RecordingOpener::Call;

const std::string kId = "0f8fad5bd9cb469fa16570867728950e";

class ExportFileCommands : public CommandFixture {
 protected:
  fs::path exports() const { return data(kId) / "exports"; }
  // The id can be replaced, to pair a name with a project that has no folder or with an id that is
  // itself refused.
  Reply on_file(const std::string& command, const std::string& name, const std::string& id = kId) {
    return call(command, {{"projectId", id}, {"fileName", name}});
  }
  Reply copy(const std::string& name, const fs::path& destination) {
    return call("copy_trovel_export_file",
                {{"projectId", kId}, {"fileName", name}, {"destinationPath", destination.string()}});
  }
};

TEST_F(ExportFileCommands, ExportsFolderIsCreatedOpenedAndAnsweredAsAPath) {
  auto first = call("ensure_trovel_project_exports_dir", {{"projectId", kId}});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->json(), exports().string());
  EXPECT_TRUE(fs::is_directory(exports()));
  // The second call finds the folder already there and has to give the same answer as the one that
  // made it.
  EXPECT_EQ(json_of(call("ensure_trovel_project_exports_dir", {{"projectId", kId}})), json_of(first));

  // Nothing has made a folder for p2, so the open command has to create it before there is
  // anything to show.
  EXPECT_EQ(json_of(call("open_trovel_project_exports_dir", {{"projectId", "p2"}})),
            json::dump(json::Json((data("p2") / "exports").string())));
  // A single entry also shows that the two ensure calls above did not go through the opener.
  EXPECT_EQ(opener->calls(), (std::vector<OpenerCall>{{"open_path", (data("p2") / "exports").string()}}));

  opener->fail_with("no file manager");
  EXPECT_EQ(error_of(call("open_trovel_project_exports_dir", {{"projectId", "p3"}})), "no file manager");
  // A failing opener does not undo the folder: p3 keeps its exports directory although the command
  // answered an error.
  EXPECT_TRUE(fs::is_directory(data("p3") / "exports"));
  EXPECT_EQ(error_of(call("ensure_trovel_project_exports_dir", {{"projectId", "a\\b"}})), "Invalid project id: a\\b");
}

TEST_F(ExportFileCommands, NamesAreRefusedWhetherOrNotTheProjectExists) {
  struct Case {
    std::string name, expected;
  };
  // Two dots in a row are refused inside a name as well, as clip..mp4 shows, and a backslash is
  // refused just like a slash.
  const std::vector<Case> cases = {{"", "Export file name is empty."},
                                   {"clip..mp4", "Invalid export file name: clip..mp4"},
                                   {"a/b.mp4", "Invalid export file name: a/b.mp4"},
                                   {"a\\b.mp4", "Invalid export file name: a\\b.mp4"}};
  for (const auto* command :
       {"get_trovel_export_file_path", "stat_trovel_export_file", "reveal_trovel_export_in_folder"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(error_of(on_file(command, c.name, "no-such-project")), c.expected) << command;
      // The id ".." is not acceptable either, yet the answer is about the file name, so the name
      // has to be checked before the project id.
      EXPECT_EQ(error_of(on_file(command, c.name, "..")), c.expected) << command;
    }
  }
  // The destination is absolute and its folder exists, which leaves the name as the one thing to
  // refuse.
  for (const auto& c : cases) EXPECT_EQ(error_of(copy(c.name, home.home() / "out.mp4")), c.expected);
  EXPECT_FALSE(fs::exists(home.documents() / "Halvex"));
  EXPECT_TRUE(opener->calls().empty());
}

TEST_F(ExportFileCommands, PathStatAndReveal) {
  // A folder with a clip's name: path, stat and reveal all accept it, while copying one out is
  // refused in CopyOut.
  fs::create_directories(exports() / "folder.mp4");
  hx::test::write_file(exports() / "clip.mp4", "12345");
  hx::test::write_file(exports() / "empty.mp4", "");

  EXPECT_EQ(json_of(on_file("get_trovel_export_file_path", "clip.mp4")),
            json::dump(json::Json((exports() / "clip.mp4").string())));
  EXPECT_EQ(json_of(on_file("get_trovel_export_file_path", "folder.mp4")),
            json::dump(json::Json((exports() / "folder.mp4").string())));
  EXPECT_EQ(error_of(on_file("get_trovel_export_file_path", "missing.mp4")), "Export file not found: missing.mp4");
  EXPECT_EQ(error_of(on_file("get_trovel_export_file_path", "x.mp4", "p2")), "Export file not found: x.mp4");
  // Looking up a file in an unknown project must not create that project's folder as a side
  // effect.
  EXPECT_FALSE(fs::exists(projects() / "p2"));

  EXPECT_EQ(json_of(on_file("stat_trovel_export_file", "clip.mp4")), "5");
  EXPECT_EQ(json_of(on_file("stat_trovel_export_file", "empty.mp4")), "0");
  // A folder answers the size the system reports for it.
  struct stat folder {};
  // The size of a directory differs between file systems, so the expected number is asked of the
  // system here.
  ASSERT_EQ(::stat((exports() / "folder.mp4").c_str(), &folder), 0);
  EXPECT_EQ(json_of(on_file("stat_trovel_export_file", "folder.mp4")), std::to_string(folder.st_size));
  // Stat passes on the system's error for a missing file, where the path and reveal commands
  // answer a sentence with the name.
  EXPECT_EQ(error_of(on_file("stat_trovel_export_file", "missing.mp4")), "No such file or directory (os error 2)");

  EXPECT_EQ(json_of(on_file("reveal_trovel_export_in_folder", "clip.mp4")),
            json::dump(json::Json((exports() / "clip.mp4").string())));
  EXPECT_EQ(error_of(on_file("reveal_trovel_export_in_folder", "gone.mp4")), "Export file not found: gone.mp4");
  EXPECT_EQ(json_of(on_file("reveal_trovel_export_in_folder", "folder.mp4")),
            json::dump(json::Json((exports() / "folder.mp4").string())));
  // Two entries for three reveals: the missing gone.mp4 was turned down before the opener was
  // asked.
  EXPECT_EQ(opener->calls(), (std::vector<OpenerCall>{{"reveal", (exports() / "clip.mp4").string()},
                                                      {"reveal", (exports() / "folder.mp4").string()}}));
  opener->fail_with("file manager refused");
  EXPECT_EQ(error_of(on_file("reveal_trovel_export_in_folder", "clip.mp4")), "file manager refused");
}

TEST_F(ExportFileCommands, CopyOut) {
  fs::create_directories(exports() / "folder.mp4");
  hx::test::write_file(exports() / "clip.mp4", "rendered");
  // The old content is 26 bytes and the new one 8, so a copy that failed to truncate would leave
  // 18 old bytes at the end and be noticed.
  hx::test::write_file(home.home() / "existing.mp4", "something older and longer");

  EXPECT_EQ(json_of(copy("clip.mp4", home.home() / "existing.mp4")), "null");
  EXPECT_EQ(hx::test::read_file(home.home() / "existing.mp4"), "rendered");
  // The copy does not create missing parent folders of the destination.
  EXPECT_EQ(error_of(copy("clip.mp4", home.home() / "missing-folder/out.mp4")),
            "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(copy("clip.mp4", "out.mp4")), "Destination path must be absolute.");
  // Opening the destination for writing would empty the source here, so the refusal must come
  // first; the read below confirms that clip.mp4 is intact.
  EXPECT_EQ(error_of(copy("clip.mp4", exports() / "clip.mp4")), "Cannot copy an export file onto itself.");
  EXPECT_EQ(error_of(copy("missing.mp4", home.home() / "out.mp4")), "Export file not found: missing.mp4");
  EXPECT_EQ(error_of(copy("folder.mp4", home.home() / "out.mp4")), "Is a directory (os error 21)");
  EXPECT_EQ(hx::test::read_file(exports() / "clip.mp4"), "rendered");
  // The copies of missing.mp4 and folder.mp4 were both aimed at this path, and neither may leave
  // an empty file behind.
  EXPECT_FALSE(fs::exists(home.home() / "out.mp4"));
  EXPECT_EQ(error_of(call("copy_trovel_export_file", {{"projectId", kId}, {"fileName", "clip.mp4"}})),
            "invalid args `destinationPath` for command `copy_trovel_export_file`: command copy_trovel_export_file "
            "missing required key destinationPath");
}

TEST_F(ExportFileCommands, StagingThroughTheCommand) {
  fs::create_directories(data(kId));
  // One byte is enough, because staging succeeds without the file being a playable video.
  hx::test::write_file(data(kId) / "clip-trimmed.mp4", "v");
  const json::Json args = {{"projectId", kId},
                           {"manifestFileName", "trovel-studio-import-0123.json"},
                           {"videoFileName", "clip-trimmed.mp4"},
                           {"manifestContents", "{\"b\":1,\"a\":2}"}};
  auto staged = call("stage_trovel_studio_import", args);
  ASSERT_TRUE(staged) << staged.error().text;
  const std::string dir = data(kId).string();
  // The reply is compared as text, so the order of its keys counts: projectDataDir comes first.
  EXPECT_EQ(staged->text(), json::dump(json::Ordered{{"projectDataDir", dir},
                                                     {"manifestAbsolutePath", dir + "/trovel-studio-import-0123.json"},
                                                     {"videoAbsolutePath", dir + "/clip-trimmed.mp4"}}));
  // The manifest is parsed and written anew: b and a come back in alphabetical order with
  // two-space indents, and the three paths are merged in among them.
  EXPECT_EQ(hx::test::read_file(data(kId) / "trovel-studio-import-0123.json"),
            "{\n  \"a\": 2,\n  \"b\": 1,\n  \"manifestAbsolutePath\": \"" + dir +
                "/trovel-studio-import-0123.json\",\n  \"projectDataDir\": \"" + dir +
                "\",\n  \"videoAbsolutePath\": \"" + dir + "/clip-trimmed.mp4\"\n}");
  json::Json missing = args;
  missing.erase("manifestContents");
  EXPECT_EQ(error_of(call("stage_trovel_studio_import", missing)),
            "invalid args `manifestContents` for command `stage_trovel_studio_import`: command "
            "stage_trovel_studio_import missing required key manifestContents");
}

}  // namespace
}  // namespace hx::commands
