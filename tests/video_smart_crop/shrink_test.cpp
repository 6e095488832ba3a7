// The detector downscale gives resize_rgb's bytes: pictures made by the
// ffmpeg tool (a test pattern with grain, so every tap weight matters) are
// shrunk both ways at the sizes the analysis uses and at awkward ones, and
// must agree byte for byte, at every tier the processor runs. The sizes of
// whole samples run vectorised where the processor has the byte permutes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/processor_tiers.h"
#include "support/test_support.h"
#include "video/image/resize.h"
#include "video/smart_crop/preprocess/shrink.h"

namespace hx::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One frame of a grainy test pattern as packed RGB24, from the ffmpeg tool.
Bytes pattern(std::uint32_t w, std::uint32_t h) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const test::ProcessResult r = test::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                   "testsrc2=size=" + size + ":rate=1", "-vf", "noise=alls=24:allf=u",
                                                   "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"},
                                                  "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return Bytes(r.out.begin(), r.out.end());
}

TEST(Shrink, GivesTheBytesOfResizeRgb) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
    bool vectorised;  // on a processor with the permutes
  };
  // A sample into a detector slot and into the pose input, portrait, odd
  // sizes with fractional steps, rows shrunk with columns enlarged or
  // shrunk 27:1 (more rows a column tap than a band); and the sizes that go to
  // resize_rgb whole: a small pose input (7.5:1), columns only, 16:1, rows
  // shorter than a window, an enlargement.
  const std::vector<Case> cases{
      {1920, 1080, 640, 360, true},   {1920, 1080, 512, 288, true},  {1920, 1080, 256, 144, false},
      {1080, 1920, 360, 640, true},   {1080, 1920, 144, 256, false}, {1918, 1078, 639, 359, true},
      {1366, 768, 640, 360, true},    {1920, 200, 640, 400, true},   {1920, 1080, 1001, 1080, true},
      {1920, 1080, 1920, 360, false}, {1920, 1080, 120, 68, false},  {40, 30, 20, 15, false},
      {640, 360, 1280, 720, false},   {1920, 1080, 640, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.out_w) + "x" +
                 std::to_string(c.out_h));
    const Bytes src = pattern(c.w, c.h);
    ASSERT_EQ(src.size(), std::size_t{c.w} * c.h * 3);
    Bytes want(std::size_t{c.out_w} * c.out_h * 3);
    ASSERT_TRUE(resize_rgb_portable(src, c.w, c.h, c.out_w, c.out_h, want));
    test::for_each_tier([&](cpu::Tier tier) {
      Bytes got(want.size(), 0);
      ASSERT_TRUE(shrink_rgb(src, c.w, c.h, c.out_w, c.out_h, got));
      EXPECT_TRUE(got == want);
      EXPECT_EQ(shrink_rows_vectorised(c.w, c.out_w), c.vectorised && tier == cpu::Tier::avx512);
    });
  }
}

TEST(Shrink, RefusesWhatResizeRgbRefuses) {
  const Bytes src(64 * 48 * 3, 7);
  Bytes small(10);
  EXPECT_FALSE(shrink_rgb(src, 64, 48, 32, 24, small));
  Bytes dst(32 * 24 * 3);
  EXPECT_FALSE(shrink_rgb(std::span<const std::uint8_t>(src).first(100), 64, 48, 32, 24, dst));
}

}  // namespace
}  // namespace hx::video
