/*
 * Runs three file commands through the program's real command table against a fake home folder:
 * removing an export, writing bytes into a project's data folder, and looking up the path of a
 * data file. Each test builds JSON arguments, sends them through run, then checks both the reply
 * and what is on disk under data_dir. Error texts are compared word for word, including those that
 * come from the operating system. Several checks look at what must not exist afterwards, so a
 * refused or failed call is also shown to leave no folders behind.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "support/test_support.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;

// The table is built on the first call and shared by later tests, while the fake home is new for
// each test. The commands therefore have to find the documents folder when they are called, not
// when the table is made.
Reply run(std::string command, json::Json args) {
  static const CommandTable table = command_table();
  std::optional<Reply> got;
  Invocation inv;
  inv.command = std::move(command);
  inv.body = std::move(args);
  // The callback writes to a local of this function, so a command run here must answer before
  // route_command returns.
  inv.responder = Responder([&](Reply r) { got = std::move(r); });
  EXPECT_TRUE(route_command(table, Context{}, std::move(inv)));
  EXPECT_TRUE(got.has_value()) << "sync commands answer inside the call";
  // EXPECT_TRUE does not stop the function, so a missing answer still arrives here. The failed
  // reply avoids reading an empty optional.
  return got ? std::move(*got) : fail("<no answer>");
}

using hx::test::error_of;

class DirectFileCommands : public ::testing::Test {
 protected:
  // Only forms the path and creates nothing, so a test can also use it to assert that a folder is
  // absent.
  fs::path data_dir(const std::string& project) const {
    return home.documents() / "Halvex" / "projects" / project / "data";
  }
  hx::test::FakeHome home;
};

TEST_F(DirectFileCommands, RemoveExportFile) {
  const json::Json args = {{"projectId", "p1"}, {"fileName", "clip.mp4"}};
  // Not there: removed already, twice over.
  EXPECT_TRUE(run("remove_trovel_export_file", args)->json().is_null());
  EXPECT_TRUE(run("remove_trovel_export_file", args)->json().is_null());

  const fs::path file = data_dir("p1") / "exports" / "clip.mp4";
  fs::create_directories(file.parent_path());
  hx::test::write_file(file, "mp4");
  EXPECT_TRUE(run("remove_trovel_export_file", args)->json().is_null());
  EXPECT_FALSE(fs::exists(file));

  // A folder of that name is not removed; the system's text is the answer.
  fs::create_directories(data_dir("p1") / "exports" / "folder.mp4");
  // Error 21 is EISDIR on Linux: the attempt to delete the entry as a file is refused.
  EXPECT_EQ(error_of(run("remove_trovel_export_file", {{"projectId", "p1"}, {"fileName", "folder.mp4"}})),
            "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(data_dir("p1") / "exports" / "folder.mp4"));

  // A file that cannot be reached is not "removed already": the failure is the answer.
  hx::test::write_file(data_dir("p2") / "exports", "not a folder");
  // Here exports is a plain file, so looking up clip.mp4 below it gives ENOTDIR (20) instead of
  // ENOENT. Only a missing entry counts as success.
  EXPECT_EQ(error_of(run("remove_trovel_export_file", {{"projectId", "p2"}, {"fileName", "clip.mp4"}})),
            "Not a directory (os error 20)");
}

TEST_F(DirectFileCommands, WriteProjectDataBytes) {
  // An empty array is valid contents and must leave a file of zero bytes. The data folder does not
  // exist yet, so the command has to create it too.
  auto reply = run("write_trovel_project_data_bytes",
                   {{"projectId", "p1"}, {"fileName", "empty.bin"}, {"contents", json::Json::array()}});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_TRUE(reply->json().is_null());
  ASSERT_TRUE(fs::is_regular_file(data_dir("p1") / "empty.bin"));
  EXPECT_EQ(fs::file_size(data_dir("p1") / "empty.bin"), 0u);

  // A second write replaces the whole file.
  hx::test::write_file(data_dir("p1") / "a.bin", "a much longer previous content");
  ASSERT_TRUE(run("write_trovel_project_data_bytes",
                  {{"projectId", "p1"}, {"fileName", "a.bin"}, {"contents", {104, 105, 0, 255}}}));
  // The numbers 104, 105, 0, 255 are h, i, NUL and 0xFF. The explicit length of 4 is needed
  // because a string built from the bare literal would end at the NUL.
  EXPECT_EQ(hx::test::read_file(data_dir("p1") / "a.bin"), std::string("hi\0\xff", 4));

  // A byte out of range is an argument error and touches nothing.
  for (int bad : {256, -1}) {
    // 256 and -1 are the nearest values outside 0 to 255. The valid 1 before them shows that one
    // bad element refuses the whole array.
    auto refused =
        run("write_trovel_project_data_bytes", {{"projectId", "p2"}, {"fileName", "x.bin"}, {"contents", {1, bad}}});
    EXPECT_TRUE(
        error_of(refused).starts_with("invalid args `contents` for command `write_trovel_project_data_bytes`: "))
        << error_of(refused);
    // The parent of the data folder is the project folder, so this also rules out a half-made
    // project p2.
    EXPECT_FALSE(fs::exists(data_dir("p2").parent_path()));
  }
}

TEST_F(DirectFileCommands, GetProjectDataFilePath) {
  // The space in the name is accepted: the call gets as far as looking for the file, and the error
  // repeats the name as given.
  EXPECT_EQ(
      error_of(run("get_trovel_project_data_file_path", {{"projectId", "p1"}, {"fileName", "Missing File.json"}})),
      "File not found: Missing File.json");
  EXPECT_FALSE(fs::exists(data_dir("p1"))) << "no folder is created";

  fs::create_directories(data_dir("p1"));
  hx::test::write_file(data_dir("p1") / "transcript.json", "{}");
  auto reply = run("get_trovel_project_data_file_path", {{"projectId", "p1"}, {"fileName", "transcript.json"}});
  ASSERT_TRUE(reply) << reply.error().text;
  const fs::path path = reply->json().get<std::string>();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path, data_dir("p1") / "transcript.json");
}

// Every body refuses a bad project id or file name before any path is formed.
TEST_F(DirectFileCommands, RefuseIdsAndNamesThatAreNotOnePlainName) {
  struct Case {
    std::string project, file, error;
  };
  // Each row has one bad field and one good one, so the expected text shows which check refused
  // it. Backslashes are refused like forward slashes, even on systems where they do not separate
  // folders.
  const std::vector<Case> cases = {
      {"..", "a.bin", "Invalid project id: .."},    {"p\\1", "a.bin", "Invalid project id: p\\1"},
      {"p/1", "a.bin", "Invalid project id: p/1"},  {"", "a.bin", "Invalid project id: "},
      {"p1", "", "Export file name is empty."},     {"p1", "a/b.mp4", "Invalid export file name: a/b.mp4"},
      {"p1", "..", "Invalid export file name: .."}, {"p1", "a\\b", "Invalid export file name: a\\b"},
  };
  for (const auto& c : cases) {
    const json::Json args = {{"projectId", c.project}, {"fileName", c.file}};
    json::Json write = args;
    // The contents are valid on purpose. With the key missing, an argument error could hide the
    // refusal of the id or name.
    write["contents"] = {1, 2};
    // The export removal checks the id first, then the name.
    EXPECT_EQ(error_of(run("remove_trovel_export_file", args)), c.error) << c.project << " " << c.file;
    EXPECT_EQ(error_of(run("write_trovel_project_data_bytes", write)), c.error) << c.project << " " << c.file;
    EXPECT_EQ(error_of(run("get_trovel_project_data_file_path", args)), c.error) << c.project << " " << c.file;
  }
  // Checked after all 24 calls (8 rows, 3 commands): none of them created even the top folder.
  EXPECT_FALSE(fs::exists(home.documents() / "Halvex"));
}

}  // namespace
}  // namespace hx::commands
