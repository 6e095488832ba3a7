/*
 * Pins down how find_keyframe_before answers a time with that of the last key frame at or before
 * it, in seconds. The tables run against shared clips from fixtures(), whose key frame times are
 * known, while one test cuts its own file with remux_segment first. An answer holds either a time
 * or an error text, so the tests assert success or failure before they read it. A loopback
 * listener shows whether a refused path still led to a network connection.
 */
#include "video/ffmpeg/keyframe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "support/test_support.h"
#include "video/ffmpeg/frames.h"

namespace hx::video::ffmpeg {
namespace {

using hx::test::media::fixtures;

struct SnapCase {
  const char* label;
  double time;
  double expected;
};

// The clip has a key frame on every whole second up to 29 s, so a time of 100 s is no error and
// lands on that last one. The NaN row expects success with 0, not a failure.
TEST(FindKeyframeBefore, SnapsToTheLastKeyFrameAtOrBeforeTheTime) {
  const auto& f = fixtures();
  const SnapCase cases[] = {
      {"exactly at a key frame", 5.0, 5.0},
      {"between two key frames", 5.5, 5.0},
      {"just before a key frame", 6.99, 6.0},
      {"first second", 0.5, 0.0},
      {"after the last key frame", 29.9, 29.0},
      {"past the end of the file", 100.0, 29.0},
      {"a NaN time is not snapped to zero early", std::nan(""), 0.0},
  };
  for (const auto& c : cases) {
    auto r = find_keyframe_before(f.av30.string(), c.time);
    ASSERT_TRUE(r) << c.label << ": " << r.error().text;
    EXPECT_DOUBLE_EQ(*r, c.expected) << c.label;
  }
}

TEST(FindKeyframeBefore, RoundsTheTargetToStreamTicks) {
  // Time base 1/25, key frames at 0 and 1.04 s: 1.03 s rounds to tick 26 and
  // so still reaches the key frame at 1.04 s.
  const auto& f = fixtures();
  // In ticks of 1/25 s, 1.03 s is 25.75 and rounds up to 26, the key frame's own tick. 1.01 s is
  // 25.25 and rounds down to 25, one tick short, which leaves the key frame at 0.
  const SnapCase cases[] = {{"half a tick before", 1.03, 1.04},
                            {"just under half a tick", 1.01, 0.0},
                            {"at the key frame", 1.04, 1.04},
                            {"well after", 2.5, 1.04}};
  for (const auto& c : cases) {
    auto r = find_keyframe_before(f.tb25.string(), c.time);
    ASSERT_TRUE(r) << c.label << ": " << r.error().text;
    EXPECT_DOUBLE_EQ(*r, c.expected) << c.label;
  }
}

TEST(FindKeyframeBefore, TimesAtOrBelowZeroAnswerZeroWithoutOpeningTheFile) {
  for (double t : {0.0, -0.0, -3.5}) {
    // A missing file gives an error for a positive time, as the Failures test shows, so success
    // here means that the path was not opened.
    auto r = find_keyframe_before("/nonexistent/video.mp4", t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(*r, 0.0);
  }
}

TEST(FindKeyframeBefore, FirstKeyFrameAfterTheTimeAnswersZero) {
  // A cut that starts between key frames begins half a second in, on its
  // first key frame.
  hx::test::TempDir dir;
  const auto cut = dir / "cut.mp4";
  // The source's key frame at 5.0 s lands at 5.0 - 4.5 = 0.5 s in the cut, and the next one at 1.5
  // s. So 0.2 s has no key frame before it, while 1.0 s falls back to 0.5.
  ASSERT_TRUE(remux_segment(fixtures().av30.string(), 4.5, 8.0, cut.string()));
  auto early = find_keyframe_before(cut.string(), 0.2);
  ASSERT_TRUE(early) << early.error().text;
  EXPECT_EQ(*early, 0.0);
  auto later = find_keyframe_before(cut.string(), 1.0);
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_DOUBLE_EQ(*later, 0.5);
}

TEST(FindKeyframeBefore, Failures) {
  const auto& f = fixtures();
  hx::test::TempDir dir;
  hx::test::write_file(dir / "garbage.mp4", std::string(4096, 'x'));
  // The path with a NUL byte is built with its length of 12, because a string made from the bare
  // literal would end at "/tmp/a" and lose the case being tested.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {f.audio_only.string(), "No video stream found"},
      {(dir / "missing.mp4").string(), "Cannot open video: No such file or directory"},
      {(dir / "garbage.mp4").string(), "Cannot open video: Invalid data found when processing input"},
      {std::string("/tmp/a\0b.mp4", 12), "Cannot open video: Invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = find_keyframe_before(c.path, 2.0);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text, c.expected) << c.path;
  }
}

// A loopback listener that records whether anything connected to it.
class Listener {
 public:
  // The address leaves the port at 0, so the kernel picks a free one and getsockname has to read
  // it back before a URL can be built.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool connected() const {
    // The socket is non-blocking, so accept returns at once when no connection is waiting. A
    // waiting one is taken off the queue, so a second call does not report it again.
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(FindKeyframeBefore, OpensOnlyLocalFiles) {
  Listener listener;
  hx::test::TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/video.mp4";
  // A playlist in a local file that points at the network.
  hx::test::write_file(dir / "list.m3u8",
                       "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "\n#EXT-X-ENDLIST\n");
  for (const std::string& path : {url, (dir / "list.m3u8").string(), std::string("pipe:0")}) {
    auto r = find_keyframe_before(path, 2.0);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().text.starts_with("Cannot open video: ")) << r.error().text;
  }
  // The kernel completes connections into the listen queue without an accept, so one made for any
  // of the paths above would still be waiting here.
  EXPECT_FALSE(listener.connected());
}

}  // namespace
}  // namespace hx::video::ffmpeg
