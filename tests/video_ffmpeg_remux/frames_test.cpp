/*
 * Cuts time ranges out of short media files by copying packets, and measures the results with
 * independent tools. A cut begins at the first video key frame inside the range, and its times are
 * source times counted from the file's start, less the start of the range. The probe helper gives
 * streams and packets, marks_of finds when flashes and clicks are shown and heard, and
 * picture_hashes compares decoded pictures. The key frame search is checked on the same clock, and
 * extract_segment_bytes must give the same bytes as a cut written to a file.
 */
#include "video/ffmpeg/frames.h"
#include "video/ffmpeg/keyframe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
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

// Frame length of the 25 fps fixture, 0.04 s.
constexpr double kFrame = 1.0 / 25;

// Uses EXPECT because gtest's ASSERT macros return from the function without a value, which does
// not compile where one is returned. A failed cut is therefore reported and the output still
// probed.
MediaInfo cut(const fs::path& input, double start, double end, const fs::path& out) {
  auto r = remux_segment(input.string(), start, end, out.string());
  EXPECT_TRUE(r) << r.error().text;
  return probe(out);
}

// Packets are copied undecoded, so the decoder setup in extradata must come along unchanged or the
// output could not be decoded properly.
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
  // Output time is source time minus start. For 5 to 10 the key frame at 5 lands on 0 and the
  // packet at 10 on 5, so the end is inclusive. For 4.5 to 8 the next key frame at 5 lands on 0.5,
  // leaving a gap at the front. For -2 to 3 the first frame moves from 0 to 2.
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
    // Both ends count, hence the plus one: 5.0 / 0.04 + 1 is 126 frames and 3.0 / 0.04 + 1 is 76.
    // Rounding guards against a quotient just under a whole number, which a cast would cut down by
    // one.
    const std::size_t expected_frames =
        static_cast<std::size_t>(std::lround((c.last_video - c.first_video) / kFrame)) + 1;
    EXPECT_EQ(video.size(), expected_frames);

    // Audio starts no earlier than the first video packet and stays inside the range.
    const auto audio = info.of_stream(1);
    ASSERT_FALSE(audio.empty());
    EXPECT_GE(audio.front().seconds, c.first_video - 1e-6);
    const double length = c.end - std::min(c.start, 0.0) + std::max(0.0, -c.start) - std::max(c.start, 0.0);
    EXPECT_LE(audio.back().seconds, length + 1e-6);

    // With moov before mdat a player can start on a partly loaded file, because it needs the index
    // before it can use the media data.
    const auto boxes = hx::test::media::top_level_boxes(out);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "index at the front";
  }
}

// The times (seconds, as a player shows them) of the bright frames and of
// the onsets of the clicks in `file`.
struct Marks {
  std::vector<double> flashes, clicks;
};
// Pictures and sound are measured separately. The signalstats filter gives each frame's mean
// brightness with its time, and the audio is decoded to mono floats at 48 kHz, so a sample's index
// divided by 48000 is its time.
Marks marks_of(const fs::path& file) {
  Marks m;
  const auto frames =
      hx::test::run_command({"ffprobe", "-v", "error", "-f", "lavfi", "movie=" + file.string() + ",signalstats",
                             "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
  std::istringstream lines(frames.output);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    // The generated frames have a brightness of 16 or 235, so 100 divides them with ample room for
    // coding loss.
    if (std::stod(line.substr(comma + 1)) > 100) m.flashes.push_back(std::stod(line.substr(0, comma)));
  }
  hx::test::TempDir dir;
  const fs::path raw = dir / "audio.f32";
  // Sample 0 at time 0 of the file's clock, gaps filled: the samples where a
  // player plays them.
  hx::test::media::run_ffmpeg({"-copyts", "-i", file.string(), "-map", "0:a", "-af", "aresample=async=1:first_pts=0",
                               "-ac", "1", "-ar", "48000", "-f", "f32le", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples;
  for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) samples.push_back(v);
  // Starts one second before the first sample, so a click at sample 0 would still count as an
  // onset.
  std::ptrdiff_t last = -48000;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Clicks peak at 0.8, so this skips silence and faint coding noise around them.
    if (std::fabs(samples[i]) < 0.05) continue;
    // A new click needs more than 4800 samples, 0.1 s, since the last loud one. The 1000 Hz tone
    // passes through zero every 24 samples and a click lasts 1600, so its own dips do not split
    // it, while the next click is almost a second away.
    if (std::ptrdiff_t(i) - last > 4800) m.clicks.push_back(double(i) / 48000);
    last = std::ptrdiff_t(i);
  }
  return m;
}

// A flash and a click placed together at 0.5 s of every second stay
// together in the cut, and the cut's times count from the file's start: an
// MPEG-TS starts at 1.4 s on its own clock, and its cut at 2 s starts at
// the picture shown at 2 s.
TEST(RemuxSegment, KeepsPictureAndSoundTogetherFromTheFileStart) {
  hx::test::TempDir dir;
  // At 30 fps, frame 15 of every 30 is bright, which is 0.5 s into each second, and the tone
  // sounds for that one frame. A key frame every 30 frames puts one on each second, so a cut at 2
  // s starts on one. The two B-frames make decoding order differ from display order, so mixing up
  // the two kinds of time would show.
  const std::vector<std::string> marks = {
      "-f",       "lavfi",
      "-i",       "color=c=black:size=320x240:rate=30,geq=lum='if(eq(mod(N\\,30)\\,15)\\,235\\,16)':cb=128:cr=128",
      "-f",       "lavfi",
      "-i",       "aevalsrc='if(between(mod(t\\,1)\\,0.5\\,0.5+1/30)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000",
      "-t",       "5",
      "-c:v",     "libx264",
      "-preset",  "ultrafast",
      "-threads", "1",
      "-g",       "30",
      "-bf",      "2",
      "-c:a",     "aac"};
  for (const std::string ext : {".mp4", ".ts"}) {
    SCOPED_TRACE(ext);
    const fs::path source = dir / ("marks" + ext);
    std::vector<std::string> args = marks;
    args.push_back(source.string());
    hx::test::media::run_ffmpeg(args);
    const fs::path out = dir / ("cut" + ext + ".mp4");
    auto r = remux_segment(source.string(), 2.0, 4.0, out.string());
    ASSERT_TRUE(r) << r.error().text;
    // The source's flashes on its own clock; the cut counts from 2 s after
    // the file's start.
    const Marks original = marks_of(source);
    const auto origin = hx::test::run_command(
        {"ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", source.string()});
    const double start = ext == ".ts" ? std::stod(origin.output) : 0.0;
    // Confirms the premise: the MPEG-TS clock really starts late, otherwise both passes would test
    // the same thing.
    ASSERT_EQ(ext == ".ts", start > 1.0) << start;
    // For the MP4, flashes at 2.5 and 3.5 s are expected at 0.5 and 1.5 s. For the MPEG-TS the
    // start is taken off first, so times on its own clock do not leak into the cut.
    std::vector<double> expected;
    for (double f : original.flashes)
      if (f - start >= 2.0 && f - start < 4.0) expected.push_back(f - start - 2.0);
    ASSERT_EQ(expected.size(), 2u);
    const Marks m = marks_of(out);
    // The key frame before 2.5 s, on the same clock (the TS's video starts
    // at 1.4667 s of its own clock, a key frame every second).
    auto key = find_keyframe_before(source.string(), 2.5);
    ASSERT_TRUE(key) << key.error().text;
    // For the MPEG-TS this is 1.4667 + 2.0 - 1.4, about 2.067 s, because its video begins a little
    // after the file does.
    EXPECT_NEAR(*key, ext == ".ts" ? 1.4667 + 2.0 - start : 2.0, 0.002);
    // Equal counts are required first, since the loop uses one index for all three lists.
    ASSERT_EQ(m.flashes.size(), expected.size());
    ASSERT_EQ(m.clicks.size(), m.flashes.size());
    for (std::size_t i = 0; i < m.flashes.size(); ++i) {
      EXPECT_NEAR(m.flashes[i], expected[i], 0.001) << "flash " << i;
      // 2.5 ms is 120 samples, far below the 33 ms of one frame, so sound that slipped by a single
      // frame fails.
      EXPECT_NEAR(m.clicks[i], m.flashes[i], 0.0025) << "click " << i;
    }
  }
}

// Each decoded picture's hash with its time (seconds on the file's clock),
// in presentation order.
std::vector<std::pair<double, std::string>> picture_hashes(const fs::path& file) {
  const auto r = hx::test::run_command({"ffmpeg", "-v", "quiet", "-nostdin", "-i", file.string(), "-map", "0:v:0",
                                        "-fps_mode", "passthrough", "-copyts", "-f", "framemd5", "-"});
  std::vector<std::pair<double, std::string>> out;
  std::istringstream lines(r.output);
  double tb = 0;
  for (std::string line; std::getline(lines, line);) {
    // The time base header comes before the rows and turns their ticks into seconds: with 1/12800,
    // a time of 6400 is 0.5 s. The 7 is the length of the prefix.
    if (line.starts_with("#tb 0: ")) {
      const auto slash = line.find('/');
      tb = std::stod(line.substr(7, slash - 7)) / std::stod(line.substr(slash + 1));
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream row(line);
    // Columns are padded with spaces, which are trimmed. Of the six, index 2 is the presentation
    // time and index 5 the hash.
    for (std::string f; std::getline(row, f, ',');) fields.push_back(f.substr(f.find_first_not_of(' ')));
    if (fields.size() == 6) out.emplace_back(std::stod(fields[2]) * tb, fields[5]);
  }
  return out;
}

// Files cut from a stream without re-encoding start with packets that are
// no key frame (their key frame was cut away): the key frame search answers
// the file's start before the first key frame, and a cut from the start
// copies from the first key frame on, each picture as the source decodes it.
TEST(RemuxSegment, AFileThatStartsWithoutAKeyFrameIsCutFromItsFirstKeyFrame) {
  hx::test::TempDir dir;
  const std::string av30 = fixtures().av30.string();
  for (const std::string ext : {".mp4", ".mkv", ".ts"}) {
    SCOPED_TRACE(ext);
    const fs::path source = dir / ("no_key" + ext);
    // copyinkf keeps the packets ahead of the first key frame, which ffmpeg otherwise drops when
    // copying. Starting at 0.5 s puts the source's key frame at 1 s about 0.5 s into the new file.
    hx::test::media::run_ffmpeg({"-i", av30, "-ss", "0.5", "-t", "4", "-c", "copy", "-copyinkf", source.string()});
    const MediaInfo info = probe(source);
    ASSERT_TRUE(info.opened);
    const auto video = info.of_stream(0);
    ASSERT_FALSE(video.empty());
    // Without this premise the test would pass on an ordinary file and prove nothing.
    ASSERT_FALSE(video.front().key);
    const auto key = std::find_if(video.begin(), video.end(), [](const auto& p) { return p.key; });
    ASSERT_NE(key, video.end());
    const auto origin_text = hx::test::run_command(
        {"ffprobe", "-v", "quiet", "-show_entries", "format=start_time", "-of", "csv=p=0", source.string()});
    const double origin = ext == ".mp4" ? 0.0 : std::stod(origin_text.output);
    // Packet times are on the container's clock, while the search and the cut count from the
    // file's start.
    const double first_key = key->seconds - origin;
    ASSERT_NEAR(first_key, 0.5, 0.05);

    // 0.3 lies before the first key frame near 0.5, so the answer is the file's start, 0. 1.2 lies
    // after it and gets that key frame's time.
    for (const double t : {0.3, 1.2}) {
      auto found = find_keyframe_before(source.string(), t);
      ASSERT_TRUE(found) << t << ": " << found.error().text;
      EXPECT_NEAR(*found, t < first_key ? 0.0 : first_key, 1e-6) << t;
    }

    const fs::path out = dir / ("cut" + ext + ".mp4");
    auto r = remux_segment(source.string(), 0.0, 2.0, out.string());
    ASSERT_TRUE(r) << r.error().text;
    std::vector<std::string> wanted;
    // Takes the source pictures from the first key frame to 2.0 s, both included, with a small
    // margin for rounding. Earlier ones have no key frame to decode from, so the cut must not hold
    // them.
    for (const auto& [at, hash] : picture_hashes(source))
      if (at - origin >= first_key - 1e-6 && at - origin <= 2.0 + 1e-6) wanted.push_back(hash);
    std::vector<std::string> got;
    for (const auto& [at, hash] : picture_hashes(out)) got.push_back(hash);
    // About 1.5 / 0.04 + 1, or 38, pictures are due. The check keeps two empty or nearly empty
    // lists from passing as equal.
    ASSERT_GT(wanted.size(), 30u);
    EXPECT_EQ(got, wanted);
    const MediaInfo cut_info = probe(out);
    ASSERT_FALSE(cut_info.of_stream(0).empty());
    EXPECT_TRUE(cut_info.of_stream(0).front().key);
  }
}

// The muxer leaves tracks without samples out of the index, so such an
// output is a valid MP4 without packets (and without tracks).
TEST(RemuxSegment, RangesWithoutAKeyFrameSucceedWithoutPackets) {
  hx::test::TempDir dir;
  const auto& f = fixtures();
  // Copying waits for a video key frame inside the range. Between 5.2 and 5.8 there is none, and a
  // file with audio alone never supplies one, so its sound is not copied either. Callers must not
  // read success as proof that the output has content.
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
  // The nested folders do not exist yet, so the cut has to create them.
  const MediaInfo info = cut(f.with_subtitles, 0.0, 4.0, dir / "nested" / "deeper" / "out.mp4");
  ASSERT_EQ(info.streams.size(), 2u);
  EXPECT_EQ(info.streams[0].type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(info.streams[1].type, AVMEDIA_TYPE_AUDIO);
  expect_same_parameters(info.streams[0], source.streams[0]);
  // Audio moves from index 2 to index 1 once the subtitle stream between is gone, so its packets
  // must be renumbered to match.
  expect_same_parameters(info.streams[1], source.streams[2]);
  EXPECT_FALSE(info.of_stream(0).empty());
  EXPECT_FALSE(info.of_stream(1).empty());
}

TEST(RemuxSegment, Failures) {
  hx::test::TempDir dir;
  const auto& f = fixtures();
  // A plain file in the place of a parent folder makes creating the output folder fail whatever
  // the user's permissions are.
  hx::test::write_file(dir / "blocker", "a file where a folder should be");
  struct Case {
    const char* label;
    fs::path input;
    fs::path output;
    // Only the start is compared where the rest of the text is left to the system or library. A
    // file with subtitles alone leaves no stream to write, which first shows when the header is
    // written.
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
  // Points temporary files at an empty private folder, so one left behind is noticed. It must be
  // set before the first extraction.
  hx::test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const auto& f = fixtures();

  auto bytes = extract_segment_bytes(f.av30.string(), 5.0, 7.0);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // A separate cut of the same range is the yardstick, so two runs must also give identical bytes.
  const fs::path reference = dir / "reference.mp4";
  ASSERT_TRUE(remux_segment(f.av30.string(), 5.0, 7.0, reference.string()));
  const std::string expected = hx::test::read_file(reference);
  // Compared inside EXPECT_TRUE so that a mismatch does not print whole binary files.
  EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == expected);

  // The failure carries the same text as a direct cut, with nothing added about the temporary
  // file.
  auto missing = extract_segment_bytes((dir / "missing.mp4").string(), 0.0, 1.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Cannot open video: No such file or directory");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "removed after a failure too";
}

}  // namespace
}  // namespace hx::video::ffmpeg
