/*
 * Stages a studio import manifest beside a project's video under a fake home folder, then checks
 * the returned paths, the exact bytes on disk and the refusal texts. The fixture puts a small
 * video in the project's data folder before each test, because staging succeeds only when the
 * named video is already there. Every call goes through stage_studio_import, whose result holds
 * either three absolute paths or an error text. A successful call also removes the sibling
 * studio-import folder, while a refused one leaves it standing.
 */
#include "trovel/data/studio_import.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace hx::trovel {
namespace {

namespace fs = std::filesystem;

using hx::test::error_of;

class StudioImport : public ::testing::Test {
 protected:
  // The content "video" is read back by the refusal test to show that no refused call wrote over
  // the file.
  void SetUp() override {
    fs::create_directories(data());
    test::write_file(data() / "clip-trimmed.mp4", "video");
  }
  // Expected paths are built from this layout rather than from the result under test, so a change
  // of folder layout fails here.
  fs::path data() const { return home.documents() / "Halvex/projects" / id / "data"; }
  test::FakeHome home;
  const std::string id = "0f8fad5bd9cb469fa16570867728950e";
  const std::string manifest = "trovel-studio-import-6f1c2d3e4b5a69788796a5b4c3d2e1f0.json";
};

TEST_F(StudioImport, WritesTheManifestWithTheThreePathsInKeyOrder) {
  // The leftover folder holds a nested file, so its absence at the end shows a recursive removal
  // and not just that of an empty folder.
  fs::create_directories(home.documents() / "Halvex/studio-import/old");
  test::write_file(home.documents() / "Halvex/studio-import/old/m.json", "{}");

  const std::string sent =
      R"({"zeta":[1,1.50,1e2,-7,18446744073709551615],"projectDataDir":"C:\\elsewhere","alpha":{"b":true,"a":null},"name":"caf\u00e9 \u2014 \ud83d\ude00","x":"","y":{}})";
  auto staged = stage_studio_import(id, manifest, "clip-trimmed.mp4", sent);
  ASSERT_TRUE(staged) << staged.error().text;

  const std::string dir = data().string();
  EXPECT_EQ(staged->project_data_dir, dir);
  EXPECT_EQ(staged->manifest_absolute_path, dir + "/" + manifest);
  EXPECT_EQ(staged->video_absolute_path, dir + "/clip-trimmed.mp4");

  // Keys are sorted, so the added paths land among the sent keys, for example manifestAbsolutePath
  // between alpha and name. There is no newline after the last brace.
  const std::string expected =
      "{\n"
      "  \"alpha\": {\n"
      "    \"a\": null,\n"
      "    \"b\": true\n"
      "  },\n"
      "  \"manifestAbsolutePath\": \"" +
      dir + "/" + manifest +
      "\",\n"
      "  \"name\": \"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\",\n"
      "  \"projectDataDir\": \"" +
      dir +
      "\",\n"
      "  \"videoAbsolutePath\": \"" +
      dir +
      "/clip-trimmed.mp4\",\n"
      "  \"x\": \"\",\n"
      "  \"y\": {},\n"
      "  \"zeta\": [\n"
      "    1,\n"
      "    1.5,\n"
      "    100.0,\n"
      "    -7,\n"
      "    18446744073709551615\n"
      "  ]\n"
      "}";
  EXPECT_EQ(test::read_file(data() / manifest), expected);
  EXPECT_FALSE(fs::exists(home.documents() / "Halvex/studio-import"));

  // Comparing dumped text makes key order count: this answer starts with projectDataDir, where the
  // sorted manifest has manifestAbsolutePath first.
  EXPECT_EQ(json::dump(staged_studio_import_to_json(*staged)),
            json::dump(json::Ordered{{"projectDataDir", dir},
                                     {"manifestAbsolutePath", dir + "/" + manifest},
                                     {"videoAbsolutePath", dir + "/clip-trimmed.mp4"}}));
}

// Only an object has room for the path keys, so other values are reformatted without them, yet the
// returned paths are the same.
TEST_F(StudioImport, ValuesThatAreNotObjectsAreWrittenBackAsTheyAre) {
  struct Case {
    std::string sent, written;
  };
  const std::vector<Case> cases = {
      {"[3, \"a\"]", "[\n  3,\n  \"a\"\n]"},
      {"\"text\"", "\"text\""},
      {" 2.50 ", "2.5"},
      {"null", "null"},
      {"[]", "[]"},
  };
  // All cases write to one manifest name, so each pass also proves that an existing manifest is
  // replaced.
  for (const auto& c : cases) {
    auto staged = stage_studio_import(id, manifest, "clip-trimmed.mp4", c.sent);
    ASSERT_TRUE(staged) << c.sent;
    EXPECT_EQ(test::read_file(data() / manifest), c.written) << c.sent;
    EXPECT_EQ(staged->video_absolute_path, data().string() + "/clip-trimmed.mp4");
  }
}

TEST_F(StudioImport, RefusalsComeInOrderAndLeaveNoManifest) {
  // A folder with a video's name shows that mere existence is not enough.
  fs::create_directories(data() / "folder.mp4");
  fs::create_directories(home.documents() / "Halvex/studio-import");
  struct Case {
    std::string project, manifest_name, video, contents, expected;
  };
  // Several cases carry more than one fault, and the expected text shows which check wins. The
  // first has a bad project id, a bad manifest name and an empty video name, and the id is
  // reported. A missing video is reported before the unparsable "not json". The parse errors give
  // the column reached: 0 for empty text, 5 after the five characters of {"a":.
  const std::vector<Case> cases = {
      {"a/b", "a/b.json", "", "{}", "Invalid project id: a/b"},
      {id, "a/b.json", "..", "{}", "Invalid export file name: a/b.json"},
      {id, "m.json", "", "{}", "Export file name is empty."},
      {id, "m.json", "sub\\v.mp4", "{}", "Invalid export file name: sub\\v.mp4"},
      {id, "clip-trimmed.mp4", "clip-trimmed.mp4", "{}",
       "Studio import manifest cannot replace the video: clip-trimmed.mp4"},
      {id, "m.json", "missing.mp4", "not json", "Missing missing.mp4 in project data. Finish clip processing first."},
      {id, "m.json", "folder.mp4", "{}", "Missing folder.mp4 in project data. Finish clip processing first."},
      {id, "m.json", "clip-trimmed.mp4", "",
       "Invalid studio import JSON: EOF while parsing a value at line 1 column 0"},
      {id, "m.json", "clip-trimmed.mp4",
       "{\"a\":", "Invalid studio import JSON: EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(stage_studio_import(c.project, c.manifest_name, c.video, c.contents)), c.expected) << c.expected;
  }
  EXPECT_FALSE(fs::exists(data() / "m.json"));
  EXPECT_EQ(test::read_file(data() / "clip-trimmed.mp4"), "video");
  EXPECT_TRUE(fs::is_directory(home.documents() / "Halvex/studio-import"));
}

// SetUp makes the folder only for the fixture's id, so this one can come only from the refused
// call itself.
TEST_F(StudioImport, CreatesTheDataFolderBeforeLookingForTheVideo) {
  const std::string other = "fresh-project";
  EXPECT_EQ(error_of(stage_studio_import(other, "m.json", "clip-trimmed.mp4", "{}")),
            "Missing clip-trimmed.mp4 in project data. Finish clip processing first.");
  EXPECT_TRUE(fs::is_directory(home.documents() / "Halvex/projects" / other / "data"));
}

}  // namespace
}  // namespace hx::trovel
