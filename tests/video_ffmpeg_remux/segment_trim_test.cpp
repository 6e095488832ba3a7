/*
 * Runs the two tasks that work on a project's data folder, trim_segment_task and studio_clip_task.
 * A trim leaves clip-trimmed.mp4 and trim_metadata.json there, and the studio task needs that clip
 * before it can build its own. The tests compare the record byte for byte, reopen the clip with
 * probe and look for leftover .part.mp4 files, after failed trims too.
 */
#include "video/ffmpeg/segment_trim.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "support/test_support.h"

namespace hx::video::ffmpeg {
namespace {

namespace fs = std::filesystem;
using hx::test::media::fixtures;
using hx::test::media::names_containing;
using hx::test::media::probe;

// The cases share one folder, so each later trim also replaces the clip and record of the one
// before. The video starts at the first key frame from the start time on: a start of 1.5 s reaches
// the one at 2.0 s, which lands at 0.5, and 0.1 s gives 1.0 - 0.1 = 0.9. An infinite end has no
// JSON number and is recorded as null.
TEST(TrimSegmentTask, CreatesTheFolderAndRecordsEachTrim) {
  hx::test::TempDir root;
  const fs::path data = root / "projects" / "p-1" / "data";
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double start, end;
    std::string metadata;
    double first_video;
  } cases[] = {
      {1.5, 3, R"({"clipEnd":3.0,"clipStart":1.5})", 0.5},
      {0, 10, R"({"clipEnd":10.0,"clipStart":0.0})", 0.0},
      {0.1, 2.25, R"({"clipEnd":2.25,"clipStart":0.1})", 0.9},
      {27, inf, R"({"clipEnd":null,"clipStart":27.0})", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    auto answer = trim_segment_task(data, fixtures().av30.string(), c.start, c.end);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, (data / "clip-trimmed.mp4").string());
    EXPECT_EQ(hx::test::read_file(data / "trim_metadata.json"), c.metadata);

    const auto info = probe(data / "clip-trimmed.mp4");
    ASSERT_EQ(info.streams.size(), 2u);
    const auto video = info.of_stream(0);
    ASSERT_FALSE(video.empty());
    EXPECT_NEAR(video.front().seconds, c.first_video, 1e-6);
    EXPECT_TRUE(names_containing(data, ".part.mp4").empty());
  }
}

// The first trim sets the clip and record that must survive. The two sources then fail at
// different stages: the missing one cannot be opened, while the subtitle file opens and fails with
// a header error. Comparing whole contents would catch a clip or a record replaced too early.
TEST(TrimSegmentTask, AFailedTrimKeepsThePreviousClipAndRecord) {
  hx::test::TempDir root;
  const fs::path data = root / "data";
  ASSERT_TRUE(trim_segment_task(data, fixtures().av30.string(), 2, 4));
  const std::string clip = hx::test::read_file(data / "clip-trimmed.mp4");
  const std::string record = hx::test::read_file(data / "trim_metadata.json");

  struct Case {
    fs::path source;
    std::string expected;
  } cases[] = {
      {root / "missing.mp4", "Cannot open video: No such file or directory"},
      {fixtures().subtitles_only, "Header error: "},
  };
  for (const auto& c : cases) {
    auto failed = trim_segment_task(data, c.source.string(), 5, 9);
    ASSERT_FALSE(failed) << c.source;
    EXPECT_TRUE(failed.error().text.starts_with(c.expected)) << failed.error().text;
    EXPECT_EQ(hx::test::read_file(data / "clip-trimmed.mp4"), clip);
    EXPECT_EQ(hx::test::read_file(data / "trim_metadata.json"), record);
    EXPECT_TRUE(names_containing(data, ".part.mp4").empty());
  }
}

TEST(TrimSegmentTask, FolderAndPathTexts) {
  hx::test::TempDir root;
  hx::test::write_file(root / "blocker", "x");
  // The parent of the wanted folder is a regular file, so creating the folder fails, and the
  // system's own error text is expected as the answer.
  auto blocked = trim_segment_task(root / "blocker" / "data", fixtures().av30.string(), 0, 1);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "Not a directory (os error 20)");

  // A folder name that is not UTF-8 is answered with U+FFFD in its place.
  const fs::path odd = root / "caf\xE9" / "data";
  // The byte E9 on its own is not valid UTF-8, yet the trim must succeed; the replacement
  // character is expected in the returned text.
  auto answer = trim_segment_task(odd, fixtures().av30.string(), 0, 1);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, root.path().string() + "/caf\xEF\xBF\xBD/data/clip-trimmed.mp4");
}

TEST(StudioClipTask, PassesTheBuilderAnswersOn) {
  hx::test::TempDir root;
  auto missing = studio_clip_task(root.path(), 1, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Missing clip-trimmed.mp4 in project data. Finish clip processing first.");

  ASSERT_TRUE(trim_segment_task(root.path(), fixtures().av30.string(), 0, 20));
  auto first = studio_clip_task(root.path(), 3, 4);
  auto second = studio_clip_task(root.path(), 3, 4);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->reused);
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(first->file_name, second->file_name);
  // The range 3 to 4 is widened by 10 s on both sides: the start stops at 0 and the end becomes
  // 14, which is inside the 20 s clip and so is not cut.
  EXPECT_DOUBLE_EQ(first->duration, 14.0);
}

}  // namespace
}  // namespace hx::video::ffmpeg
