/*
 * Checks how prepare_studio_clip turns two times into a cut of the trimmed clip, names it and
 * decides whether an existing file can be reused. The fixture gives each test a fresh data folder
 * with the 30 s sample as clip-trimmed.mp4. Expected names are worked out here independently with
 * sha256_hex, from the source's identity and the bounds of the cut. The remaining tests cover a
 * missing source and the file names that is_studio_clip_file_name accepts.
 */
#include "video/ffmpeg/studio_clip.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "media_fixtures.h"
#include "support/test_support.h"

namespace hx::video::ffmpeg {
namespace {

namespace fs = std::filesystem;
using hx::test::media::fixtures;
using hx::test::media::names_containing;
using hx::test::media::probe;

std::string fmt_byte(unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The high half comes first, so 0xAF gives "af". The braces build a string of two characters.
  return {kHex[b >> 4], kHex[b & 15]};
}

// SHA-256 gives 32 bytes, so the result has 64 lowercase characters. The length is passed
// explicitly, so zero bytes in the input are hashed like others.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt_byte(md[i]);
  return hex;
}

class StudioClipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::copy_file(fixtures().av30, trimmed_);
  }
  const fs::path& data() const { return data_; }
  const fs::path& trimmed() const { return trimmed_; }

  // The order of these three members matters: each path is initialised from the member above it.
  hx::test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path trimmed_ = data_ / "clip-trimmed.mp4";
};

void set_mtime(const fs::path& file, fs::file_time_type when) { fs::last_write_time(file, when); }

// The lower time minus 10 s, not below 0, is moved back to a key frame, and the higher time plus
// 10 s is cut at the 30 s duration. For 15.5 to 25 that is 5.5, moved to 5, and 35, cut to 30, so
// 25 s. For 100 to 110 the lookback is 90; the end, cut to 30, is raised to 90, and the start
// falls back to the last key frame at 29, which gives 61.
TEST_F(StudioClipTest, WidensTheRangeAndStartsOnAKeyFrame) {
  struct Case {
    const char* label;
    double a, b;
    double offset, duration;
  } cases[] = {
      {"12 to 20 looks back to 2 and ends at 30", 12, 20, 2, 28},
      {"a range before 10 s starts at 0", 3, 8, 0, 18},
      {"an end within 10 s of the end is cut at the duration", 15.5, 25, 5, 25},
      {"bounds below zero count as zero", -5, -1, 0, 10},
      {"a bound that is not a number yields to the other", std::nan(""), 14, 4, 20},
      {"a range beyond the end raises the end to the lookback", 100, 110, 29, 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto clip = prepare_studio_clip(data(), c.a, c.b);
    ASSERT_TRUE(clip) << clip.error().text;
    EXPECT_DOUBLE_EQ(clip->clip_start, c.offset);
    EXPECT_DOUBLE_EQ(clip->duration, c.duration);
    // The six cases have six different pairs of start and end, so none finds the file of an
    // earlier one in the shared folder.
    EXPECT_FALSE(clip->reused);
    // The prefix has 15 characters, the hash 64 and the extension 4, which makes 83.
    EXPECT_EQ(clip->file_name.size(), 83u);
    EXPECT_TRUE(clip->file_name.starts_with("clip-studio-v2-"));
    EXPECT_TRUE(is_studio_clip_file_name(clip->file_name));

    const auto info = probe(data() / clip->file_name);
    ASSERT_EQ(info.streams.size(), 2u);
    const auto video = info.of_stream(0);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().key);
    EXPECT_NEAR(video.front().seconds, 0.0, 1e-9);
    EXPECT_LE(video.back().seconds, c.duration + 1e-9);
    // The reported duration can exceed the footage: with offset 29 it is 61 s, but 1 s of video is
    // left, hence the minimum. Frames are 0.04 s apart, so the last one starts just before the end
    // and 0.05 covers that gap.
    EXPECT_GE(video.back().seconds, std::min(c.duration, 30.0 - c.offset) - 0.05);
  }
  EXPECT_TRUE(names_containing(data(), ".part.mp4").empty());
}

TEST_F(StudioClipTest, EitherOrderOfTheTimesGivesTheSameClip) {
  auto forward = prepare_studio_clip(data(), 12, 20);
  auto backward = prepare_studio_clip(data(), 20, 12);
  ASSERT_TRUE(forward && backward);
  EXPECT_EQ(forward->file_name, backward->file_name);
  EXPECT_DOUBLE_EQ(forward->clip_start, backward->clip_start);
  EXPECT_DOUBLE_EQ(forward->duration, backward->duration);
  // Reuse by the second call shows that the swapped times led to the very file that the first call
  // wrote.
  EXPECT_TRUE(backward->reused);
}

// Reuse depends on two things, the name and the age of the file. The steps run in order on one
// folder: an untouched clip is reused, an aged clip is rebuilt under its old name, and a changed
// source time leads to a new name.
TEST_F(StudioClipTest, ReusesAnUnchangedClipAndRebuildsAfterANewTrim) {
  auto first = prepare_studio_clip(data(), 12, 20);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_FALSE(first->reused);
  const fs::path file = data() / first->file_name;
  const auto written = fs::last_write_time(file);
  const std::string content = hx::test::read_file(file);

  auto second = prepare_studio_clip(data(), 12, 20);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->file_name, first->file_name);
  EXPECT_DOUBLE_EQ(second->clip_start, first->clip_start);
  EXPECT_DOUBLE_EQ(second->duration, first->duration);
  EXPECT_EQ(fs::last_write_time(file), written) << "the reused file is not touched";
  EXPECT_EQ(hx::test::read_file(file), content);

  // A clip written before the current trimmed clip is written again under its name.
  set_mtime(file, fs::last_write_time(trimmed()) - std::chrono::hours(1));
  auto stale = prepare_studio_clip(data(), 12, 20);
  ASSERT_TRUE(stale) << stale.error().text;
  EXPECT_FALSE(stale->reused);
  EXPECT_EQ(stale->file_name, first->file_name);
  // Equal times pass as well, since a coarse file clock may give both files the same stamp.
  EXPECT_GE(fs::last_write_time(file), fs::last_write_time(trimmed()));

  // A new trimmed clip (another modification time) gives another name.
  set_mtime(trimmed(), fs::last_write_time(trimmed()) + std::chrono::seconds(5));
  // The source still has the same bytes and size, so its modification time alone has to change the
  // name.
  auto retrimmed = prepare_studio_clip(data(), 12, 20);
  ASSERT_TRUE(retrimmed) << retrimmed.error().text;
  EXPECT_FALSE(retrimmed->reused);
  EXPECT_NE(retrimmed->file_name, first->file_name);
  EXPECT_TRUE(fs::is_regular_file(data() / retrimmed->file_name));
  EXPECT_TRUE(names_containing(data(), ".part.mp4").empty());
}

TEST_F(StudioClipTest, NameIsTheHashOfTheFingerprintAndTheCut) {
  // The trimmed clip's identity: its name, size (u64 LE) and modification
  // time in nanoseconds (u128 LE), hashed; then that text with the cut's
  // start and end as little-endian doubles, hashed again.
  struct stat info {};
  ASSERT_EQ(::stat(trimmed().c_str(), &info), 0);
  // The cast comes before the multiplication so that the product is formed in 128 bits, and the 16
  // bytes hashed below are the whole value.
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1000000000u + info.st_mtim.tv_nsec;
  std::string identity = "clip-trimmed.mp4";
  const auto put = [](std::string& out, const void* p, std::size_t n) {
    out.append(static_cast<const char*>(p), n);  // the test machine is little-endian
  };
  // Copied into a 64-bit variable so that exactly 8 bytes are hashed, whatever the width of
  // st_size.
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  put(identity, &size, 8);
  put(identity, &nanos, 16);
  const std::string fingerprint = sha256_hex(identity);

  auto computed = source_fingerprint(trimmed());
  ASSERT_TRUE(computed) << computed.error().text;
  EXPECT_EQ(*computed, fingerprint);

  // The key starts with the 64 hex characters of the first hash, not its 32 raw bytes, and the two
  // doubles bring it to 80 bytes.
  std::string key = fingerprint;
  // The range 12 to 20 widens to 2 and 30. The end itself goes into the key, not the duration of
  // 28. Since 2 s is already a key frame, the start is the same before and after snapping.
  const double start = 2.0, end = 30.0;
  put(key, &start, 8);
  put(key, &end, 8);
  auto clip = prepare_studio_clip(data(), 12, 20);
  ASSERT_TRUE(clip) << clip.error().text;
  EXPECT_EQ(clip->file_name, "clip-studio-v2-" + sha256_hex(key) + ".mp4");
}

TEST(StudioClip, MissingTrimmedClipFailsAndCreatesNothing) {
  hx::test::TempDir dir;
  const std::string expected = "Missing clip-trimmed.mp4 in project data. Finish clip processing first.";
  auto missing = prepare_studio_clip(dir.path(), 1, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, expected);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A folder under the clip's name must count as missing too, so a check for mere existence would
  // not be enough.
  fs::create_directory(dir / "clip-trimmed.mp4");
  auto folder = prepare_studio_clip(dir.path(), 1, 2);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, expected);

  auto fingerprint = source_fingerprint(dir / "nothing-here.mp4");
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(fingerprint.error().text, "No such file or directory (os error 2)");
  // The second path exists by now as the folder made above, so the missing first file is what
  // makes the answer false.
  EXPECT_FALSE(is_at_least_as_new(dir / "nothing-here.mp4", dir / "clip-trimmed.mp4"));
}

// Two forms pass: two runs of digits joined by one dash, or v2- with exactly 64 hex digits in
// either case. The prefix and extension must be lowercase. The .part.mp4 names also end in .mp4,
// so looking at the start and the extension alone would let unfinished files through.
TEST(StudioClip, RecognisesStudioClipFileNames) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"clip-studio-1200-4500.mp4", true},
      {"clip-studio-v2-" + hex64 + ".mp4", true},
      {"clip-studio-v2-" + std::string(32, 'A') + std::string(32, '9') + ".mp4", true},
      {"clip-studio-.mp4", false},
      {"clip-studio-12.mp4", false},
      {"clip-studio-12-.mp4", false},
      {"clip-studio--12.mp4", false},
      {"clip-studio-1-2-3.mp4", false},
      {"clip-studio-v2-" + std::string(63, 'a') + ".mp4", false},
      {"clip-studio-v2-" + std::string(65, 'a') + ".mp4", false},
      {"clip-studio-v2-" + std::string(63, 'a') + "g.mp4", false},
      {"clip-studio-v2-" + hex64 + ".mp4.0b7d2a6e-1f3c-4b8e-9a0d-2c4e6f8a1b3d.part.mp4", false},
      {"clip-studio-12-34.mp4.0b7d2a6e-1f3c-4b8e-9a0d-2c4e6f8a1b3d.part.mp4", false},
      {"Clip-studio-12-34.mp4", false},
      {"clip-studio-12-34.MP4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_studio_clip_file_name(c.name), c.accepted) << c.name;
}

}  // namespace
}  // namespace hx::video::ffmpeg
