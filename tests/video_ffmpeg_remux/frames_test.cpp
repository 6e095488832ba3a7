#include "video/ffmpeg/frames.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "support/test_support.h"

namespace hx::video::ffmpeg {
namespace {

namespace fs = std::filesystem;
using hx::test::media::fixtures;
using hx::test::media::MediaInfo;
using hx::test::media::probe;

constexpr double kFrame = 1.0 / 25;

MediaInfo cut(const fs::path& input, double start, double end, const fs::path& out) {
  auto r = remux_segment(input.string(), start, end, out.string());
  EXPECT_TRUE(r) << r.error().text;
  return probe(out);
}

void expect_same_parameters(const hx::test::media::StreamInfo& a, const hx::test::media::StreamInfo& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.codec, b.codec);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.sample_rate, b.sample_rate);
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.extradata, b.extradata);
}

TEST(RemuxSegment, CopiesTheRangeFromItsKeyFrameWithShiftedTimes) {
  hx::test::TempDir dir;
  const auto& f = fixtures();
  const MediaInfo source = probe(f.av30);
  struct Case {
    const char* label;
    double start, end;
    double first_video;  // first video time in the output
    double last_video;   // last video time in the output
  } cases[] = {
      {"start on a key frame; a packet exactly at the end is copied", 5.0, 10.0, 0.0, 5.0},
      {"start between key frames begins at the next key frame", 4.5, 8.0, 0.5, 3.5},
      {"negative start shifts every time later", -2.0, 3.0, 2.0, 5.0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path out = dir / ("cut" + std::to_string(n++) + ".mp4");
    const MediaInfo info = cut(f.av30, c.start, c.end, out);
    ASSERT_TRUE(info.opened);
    ASSERT_EQ(info.streams.size(), 2u);
    expect_same_parameters(info.streams[0], source.streams[0]);
    expect_same_parameters(info.streams[1], source.streams[1]);

    const auto video = info.of_stream(0);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().key);
    EXPECT_NEAR(video.front().seconds, c.first_video, 1e-6);
    EXPECT_NEAR(video.back().seconds, c.last_video, 1e-6);
    const std::size_t expected_frames =
        static_cast<std::size_t>(std::lround((c.last_video - c.first_video) / kFrame)) + 1;
    EXPECT_EQ(video.size(), expected_frames);

    // Audio starts no earlier than the first video packet and stays inside the range.
    const auto audio = info.of_stream(1);
    ASSERT_FALSE(audio.empty());
    EXPECT_GE(audio.front().seconds, c.first_video - 1e-6);
    const double length = c.end - std::min(c.start, 0.0) + std::max(0.0, -c.start) - std::max(c.start, 0.0);
    EXPECT_LE(audio.back().seconds, length + 1e-6);

    const auto boxes = hx::test::media::top_level_boxes(out);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "index at the front";
  }
}

// The muxer leaves tracks without samples out of the index, so such an
// output is a valid MP4 without packets (and without tracks).
TEST(RemuxSegment, RangesWithoutAKeyFrameSucceedWithoutPackets) {
  hx::test::TempDir dir;
  const auto& f = fixtures();
  struct Case {
    const char* label;
    fs::path input;
    double start, end;
  } cases[] = {
      {"start after end", f.av30, 12.0, 8.0},
      {"no key frame inside the range", f.av30, 5.2, 5.8},
      {"start past the end of the file", f.av30, 100.0, 110.0},
      {"audio without video never starts", f.audio_only, 0.0, 3.0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const MediaInfo info = cut(c.input, c.start, c.end, dir / ("empty" + std::to_string(n++) + ".mp4"));
    ASSERT_TRUE(info.opened);
    EXPECT_TRUE(info.packets.empty());
  }
}

TEST(RemuxSegment, LeavesOutSubtitleStreams) {
  hx::test::TempDir dir;
  const auto& f = fixtures();
  const MediaInfo source = probe(f.with_subtitles);
  ASSERT_EQ(source.streams.size(), 3u);
  ASSERT_EQ(source.streams[1].type, AVMEDIA_TYPE_SUBTITLE);
  const MediaInfo info = cut(f.with_subtitles, 0.0, 4.0, dir / "nested" / "deeper" / "out.mp4");
  ASSERT_EQ(info.streams.size(), 2u);
  EXPECT_EQ(info.streams[0].type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(info.streams[1].type, AVMEDIA_TYPE_AUDIO);
  expect_same_parameters(info.streams[0], source.streams[0]);
  expect_same_parameters(info.streams[1], source.streams[2]);
  EXPECT_FALSE(info.of_stream(0).empty());
  EXPECT_FALSE(info.of_stream(1).empty());
}

TEST(RemuxSegment, Failures) {
  hx::test::TempDir dir;
  const auto& f = fixtures();
  hx::test::write_file(dir / "blocker", "a file where a folder should be");
  struct Case {
    const char* label;
    fs::path input;
    fs::path output;
    std::string expected;  // prefix
  } cases[] = {
      {"missing input", dir / "missing.mp4", dir / "o1.mp4", "Cannot open video: No such file or directory"},
      {"unknown output extension", f.av30, dir / "o2.nosuchformat", "Output error: "},
      {"neither video nor audio", f.subtitles_only, dir / "o3.mp4", "Header error: "},
      {"output folder cannot be made", f.av30, dir / "blocker" / "sub" / "o4.mp4", "Output dir error: "},
  };
  for (const auto& c : cases) {
    auto r = remux_segment(c.input.string(), 0.0, 3.0, c.output.string());
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().text.starts_with(c.expected)) << c.label << ": " << r.error().text;
  }
}

TEST(ExtractSegmentBytes, AnswersTheCutAndLeavesNoTemporaryFile) {
  hx::test::TempDir dir;
  hx::test::TempDir tmp;
  hx::test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const auto& f = fixtures();

  auto bytes = extract_segment_bytes(f.av30.string(), 5.0, 7.0);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  const fs::path reference = dir / "reference.mp4";
  ASSERT_TRUE(remux_segment(f.av30.string(), 5.0, 7.0, reference.string()));
  const std::string expected = hx::test::read_file(reference);
  EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == expected);

  auto missing = extract_segment_bytes((dir / "missing.mp4").string(), 0.0, 1.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Cannot open video: No such file or directory");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "removed after a failure too";
}

}  // namespace
}  // namespace hx::video::ffmpeg
