/*
 * Drives the trim, studio clip and segment commands through call_command and compares their
 * replies, refusal texts and files on disk with exact expected values. Trimming writes
 * clip-trimmed.mp4 and trim_metadata.json into a project's data folder, and the studio command
 * then cuts from that trimmed file, so a studio call needs an earlier trim of the same project.
 * The fixture's helpers build the arguments and the data path. The refusal test runs two tables of
 * bad input and ends by checking that none of them left a folder behind.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/routed_call.h"
#include "support/test_support.h"
#include "video_ffmpeg_remux/media_fixtures.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
using hx::test::call_command;
using hx::test::media::fixtures;
using hx::test::media::names_containing;

// GoogleTest builds a new fixture object for each test, so every test starts with its own FakeHome
// and no project folder from another test can satisfy or spoil a check.
class SegmentCommandsTest : public ::testing::Test {
 protected:
  fs::path data(const std::string& project) const {
    return home_.documents() / "Halvex" / "projects" / project / "data";
  }
  // The bounds are doubles, so a whole number such as 3 goes out as 3.0, which is also how it
  // shows up in the recorded metadata.
  Reply trim(const std::string& project, const fs::path& source, double start, double end) {
    return call_command(
        "extract_trovel_segment_to_project_data",
        {{"projectId", project}, {"filePath", source.string()}, {"startTime", start}, {"endTime", end}});
  }
  // The bounds are taken as JSON values, so a literal 20 stays an integer in the request and the
  // command has to accept it as a number of seconds.
  Reply studio(const std::string& project, json::Json start, json::Json end) {
    return call_command("extract_trovel_studio_clip", {{"projectId", project}, {"startSec", start}, {"endSec", end}});
  }

  hx::test::FakeHome home_;
};

// The first half checks a successful trim: the reply is the clip's full path as a JSON string, and
// the range is stored beside it. The second half repeats the trim on a source that does not exist,
// in the same project.
TEST_F(SegmentCommandsTest, TrimsIntoANewProjectFolderAndRecordsTheRange) {
  auto r = trim("p-1", fixtures().av30, 1.5, 3);
  ASSERT_TRUE(r) << r.error().text;
  const fs::path clip = data("p-1") / "clip-trimmed.mp4";
  EXPECT_EQ(json::dump(r->json()), json::dump(json::Json(clip.string())));
  EXPECT_EQ(hx::test::read_file(data("p-1") / "trim_metadata.json"), R"({"clipEnd":3.0,"clipStart":1.5})");
  EXPECT_TRUE(names_containing(data("p-1"), ".part.mp4").empty());

  // A failed trim must not cost the user the clip they already had. The bytes are kept here, and
  // after the failure both the clip and the record still have to describe 1.5 to 3, not the
  // refused 0 to 4, with no .part.mp4 file left over.
  const std::string before = hx::test::read_file(clip);
  auto failed = trim("p-1", home_.home() / "missing.mp4", 0, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Cannot open video: No such file or directory");
  EXPECT_EQ(hx::test::read_file(clip), before);
  EXPECT_EQ(hx::test::read_file(data("p-1") / "trim_metadata.json"), R"({"clipEnd":3.0,"clipStart":1.5})");
  EXPECT_TRUE(names_containing(data("p-1"), ".part.mp4").empty());
}

TEST_F(SegmentCommandsTest, StudioClipIsCutOnceThenReused) {
  ASSERT_TRUE(trim("p-2", fixtures().av30, 0, 30));
  // The bounds are given in reverse on purpose. The later call with 12 and 20 must reach the same
  // file, offset and duration, so the order of the two bounds may not influence the clip's name.
  auto first = studio("p-2", 20, 12);
  ASSERT_TRUE(first) << first.error().text;
  const json::Json& a = first->json();
  EXPECT_EQ(a.size(), 4u);
  // A fixed record: members in field order.
  EXPECT_EQ(first->text().rfind(R"({"fileName":)", 0), 0u) << first->text();
  // Together with the check on the start of the text, this pins fileName as the first member and
  // reused as the last. Comparing parsed JSON would not notice a change of order.
  EXPECT_NE(first->text().find(R"(,"reused":false})"), std::string::npos) << first->text();
  EXPECT_EQ(a["offsetSec"], 2.0);
  EXPECT_EQ(a["durationSec"], 28.0);
  EXPECT_EQ(a["reused"], false);
  // The reply carries a bare file name, which is resolved against the project's data folder.
  const std::string name = a["fileName"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(data("p-2") / name));

  // Only the reused flag may differ from the first answer: the same name, an offset of 2.0 and a
  // duration of 28.0 come back without a second cut.
  auto second = studio("p-2", 12, 20);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->json()["fileName"], name);
  EXPECT_EQ(second->json()["offsetSec"], 2.0);
  EXPECT_EQ(second->json()["durationSec"], 28.0);
  EXPECT_EQ(second->json()["reused"], true);

  // A new trim makes the same bounds name another clip.
  ASSERT_TRUE(trim("p-2", fixtures().av30, 0, 25));
  // The bounds are unchanged, but the trimmed file beneath them now covers 0 to 25. If the name
  // depended on the bounds alone, the clip cut from the older trim would be served again.
  auto third = studio("p-2", 12, 20);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->json()["reused"], false);
  EXPECT_NE(third->json()["fileName"], name);
}

// Compares whole messages, so the wording, the argument named and the order of the checks are all
// fixed. The type error, for example, is reported although /v.mp4 is never opened.
TEST_F(SegmentCommandsTest, Refusals) {
  struct Case {
    const char* label;
    std::string command;
    json::Json args;
    std::string error;
  } cases[] = {
      {"studio clip before any trim",
       "extract_trovel_studio_clip",
       {{"projectId", "p-3"}, {"startSec", 1}, {"endSec", 2}},
       "Missing clip-trimmed.mp4 in project data. Finish clip processing first."},
      {"project id that is not one plain name",
       "extract_trovel_segment_to_project_data",
       {{"projectId", "../escape"}, {"filePath", fixtures().av30.string()}, {"startTime", 0}, {"endTime", 1}},
       "Invalid project id: ../escape"},
      {"project id on the studio clip",
       "extract_trovel_studio_clip",
       {{"projectId", "a/b"}, {"startSec", 1}, {"endSec", 2}},
       "Invalid project id: a/b"},
      {"missing bound",
       "extract_trovel_studio_clip",
       {{"projectId", "p-3"}, {"startSec", 1}},
       "invalid args `endSec` for command `extract_trovel_studio_clip`: command extract_trovel_studio_clip missing "
       "required key endSec"},
      {"bound of another type",
       "extract_trovel_segment_to_project_data",
       {{"projectId", "p-3"}, {"filePath", "/v.mp4"}, {"startTime", true}, {"endTime", 1}},
       "invalid args `startTime` for command `extract_trovel_segment_to_project_data`: invalid type: boolean `true`, "
       "expected f64"},
  };
  // Filled by the loops below with each of the four ranges for both commands, eight cases in all,
  // so the two commands are held to the same limits and wording.
  std::vector<Case> range_cases;
  // Starts below zero (a signed overflow of the timestamp shift for the
  // huge one) and times beyond a double's range are refused before any work.
  const double inf = std::numeric_limits<double>::infinity();
  // One bad range: the bounds to send, the argument that must be blamed, and the two parts of the
  // message that vary. The end bound has its own wording, without "not below 0".
  struct Range {
    double start, end;
    const char* key;
    const char* found;
    const char* expected;
  };
  const Range ranges[] = {
      {-0.5, 2, "startTime", "floating point `-0.5`", "a finite number of seconds not below 0"},
      {-1e15, 2, "startTime", "floating point `-1e+15`", "a finite number of seconds not below 0"},
      {-inf, 2, "startTime", "floating point `-inf`", "a finite number of seconds not below 0"},
      {0, inf, "endTime", "floating point `inf`", "a finite number of seconds"},
  };
  for (const std::string command : {"extract_trovel_segment_to_project_data", "extract_trovel_segment"}) {
    for (const auto& r : ranges) {
      json::Json args = {{"filePath", fixtures().av30.string()}, {"startTime", r.start}, {"endTime", r.end}};
      // Only the command that writes into a project gets a project id; the other one returns its
      // bytes and takes no project.
      if (command == "extract_trovel_segment_to_project_data") args["projectId"] = "p-3";
      // The key doubles as the label. For -0.5 on the first command the text reads: invalid args
      // `startTime` for command `extract_trovel_segment_to_project_data`: invalid value: floating
      // point `-0.5`, expected a finite number of seconds not below 0.
      range_cases.push_back({r.key, command, args,
                             "invalid args `" + std::string(r.key) + "` for command `" + command +
                                 "`: invalid value: " + r.found + ", expected " + r.expected});
    }
  }
  for (const auto& c : range_cases) {
    auto r = call_command(c.command, c.args);
    ASSERT_FALSE(r) << c.label << " " << c.command;
    EXPECT_EQ(r.error().text, c.error) << c.label;
  }
  for (const auto& c : cases) {
    auto r = call_command(c.command, c.args);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().text, c.error) << c.label;
  }
  // This holds only while every call above fails before it touches the disk. A case that trims
  // successfully would create the folder and break the check, so such cases belong in another
  // test.
  EXPECT_FALSE(fs::exists(home_.documents() / "Halvex")) << "no folder was created";
}

}  // namespace
}  // namespace hx::commands
