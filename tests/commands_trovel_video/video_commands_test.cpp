/*
 * Checks the commands that read a video by path and answer directly: one returns a key frame's
 * time as a number, the other the bytes of a cut segment. Calls go through call_command, and the
 * tests cover the values returned, the text and kind of each refusal, and the absence of leftover
 * temporary files. Arguments are read before the file is opened, which is why several cases can
 * name a path that is never reached.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/routed_call.h"
#include "support/test_support.h"
#include "video_ffmpeg_remux/media_fixtures.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
using hx::test::call_command;
using hx::test::media::fixtures;

// The answer is the key frame at or before the requested time: 12.5 goes back to 12.0, while 7
// already lies on one. A time before the start, -1.5, is not refused here but answers 0.0.
TEST(SnapTrovelToKeyframe, AnswersTheKeyFrameTimeAsANumber) {
  const std::string path = fixtures().av30.string();
  struct Case {
    json::Json start;
    std::string answer;
  } cases[] = {{12.5, "12.0"}, {7, "7.0"}, {0, "0.0"}, {-1.5, "0.0"}};
  for (const auto& c : cases) {
    auto r = call_command("snap_trovel_to_keyframe", {{"filePath", path}, {"startTime", c.start}});
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_FALSE(r->is_bytes());
    // A whole second must still be a float in JSON, so 7 is answered as 7.0 and not as the integer
    // 7.
    EXPECT_TRUE(r->json().is_number_float());
    EXPECT_EQ(json::dump(r->json()), c.answer);
  }
}

// The first two cases get as far as the file: one opens but holds only audio, the other does not
// exist. The last two fail on startTime, so the path they name plays no part in the message.
TEST(SnapTrovelToKeyframe, Failures) {
  struct Case {
    json::Json args;
    std::string error;
  } cases[] = {
      {{{"filePath", fixtures().audio_only.string()}, {"startTime", 2}}, "No video stream found"},
      {{{"filePath", "/nonexistent/v.mp4"}, {"startTime", 2}}, "Cannot open video: No such file or directory"},
      {{{"filePath", "/v.mp4"}},
       "invalid args `startTime` for command `snap_trovel_to_keyframe`: command snap_trovel_to_keyframe missing "
       "required key startTime"},
      {{{"filePath", "/v.mp4"}, {"startTime", "2"}},
       "invalid args `startTime` for command `snap_trovel_to_keyframe`: invalid type: string \"2\", expected f64"},
  };
  for (const auto& c : cases) {
    auto r = call_command("snap_trovel_to_keyframe", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().text, c.error);
  }
}

// A video the commands cannot open ends with the kind of the refusal under
// their "Cannot open video: " (a missing file not_found, a FIFO invalid_input),
// so the page can tell a moved file from a broken one.
TEST(TrovelVideoCommands, AVideoThatCannotBeOpenedKeepsTheKindOfItsRefusal) {
  hx::test::TempDir dir;
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait on
  // it. The file name matters too, as the refusal repeats it.
  const fs::path fifo = dir / "source.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path file;
    std::string text;
    std::string kind;
  } cases[] = {
      {"/nonexistent/v.mp4", "Cannot open video: No such file or directory", "not_found"},
      {fifo, "Cannot open video: Not a regular file: source.mp4", "invalid_input"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"snap_trovel_to_keyframe", "extract_trovel_segment"}) {
      SCOPED_TRACE(std::string(command) + " " + c.file.string());
      // Both commands get the same arguments. The snap command has no use for endTime and must
      // still reach the refusal about the file.
      auto r = call_command(command, {{"filePath", c.file.string()}, {"startTime", 2}, {"endTime", 3}});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.text);
      EXPECT_EQ(error_kind_name(r.error().kind), c.kind);
    }
  }
}

TEST(ExtractTrovelSegment, AnswersTheSegmentBytes) {
  hx::test::TempDir out;
  hx::test::TempDir tmp;
  // Pointing TMPDIR at a fresh, empty folder makes leftovers visible: whatever the command creates
  // there and does not remove fails the emptiness checks.
  hx::test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto r = call_command("extract_trovel_segment",
                        {{"filePath", fixtures().av30.string()}, {"startTime", 3}, {"endTime", 5.5}});
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->is_bytes());
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "no temporary file is left";

  // The reply is raw bytes, so it is written to a file in a separate folder for the probe, which
  // keeps the watched temporary folder empty.
  hx::test::write_file(out / "segment.mp4", std::string(r->data().begin(), r->data().end()));
  const auto info = hx::test::media::probe(out / "segment.mp4");
  ASSERT_EQ(info.streams.size(), 2u);
  const auto video = info.of_stream(0);
  ASSERT_FALSE(video.empty());
  // The segment has to play on its own: it opens on a key frame and its times are shifted to begin
  // at zero. The last frame at 2.48 is therefore 3 + 2.48 = 5.48 s in the source.
  EXPECT_TRUE(video.front().key);
  EXPECT_DOUBLE_EQ(video.front().seconds, 0.0);
  EXPECT_NEAR(video.back().seconds, 2.48, 1e-9);  // the last frame at or before 5.5 s

  // The refusals run under the same TMPDIR, so the last check of this test also covers the failing
  // paths.
  auto missing =
      call_command("extract_trovel_segment", {{"filePath", "/nonexistent/v.mp4"}, {"startTime", 0}, {"endTime", 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Cannot open video: No such file or directory");
  auto no_end = call_command("extract_trovel_segment", {{"filePath", "/v.mp4"}, {"startTime", 0}});
  ASSERT_FALSE(no_end);
  EXPECT_EQ(no_end.error().text,
            "invalid args `endTime` for command `extract_trovel_segment`: command extract_trovel_segment missing "
            "required key endTime");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace hx::commands
