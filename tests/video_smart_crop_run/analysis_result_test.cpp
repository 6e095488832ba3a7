// The result's derived fields: the solid background share and average, the
// content rectangle between the median bars, and the "complete" message that
// must go out before anything is built.
#include "video/smart_crop/pipeline/analysis_result.h"

#include <gtest/gtest.h>

#include "support/recording_view.h"

namespace hx::video {
namespace {

TEST(AnalysisResult, SolidBackgroundNeedsSixTenthsOfTheSamples) {
  struct Case {
    // The channel fields are sums over the solid samples, so 60, 120 and 180 divided by 6 give
    // (10, 20, 30). Five of ten misses the 0.6 share, and zero samples must give no colour.
    std::uint64_t samples, solid, r, g, b;
    std::optional<std::array<int, 3>> colour;
  } cases[] = {
      {10, 6, 60, 120, 180, std::array{10, 20, 30}},
      {10, 5, 50, 100, 150, std::nullopt},
      {0, 0, 0, 0, 0, std::nullopt},
      {2, 2, 21, 41, 61, std::array{10, 20, 30}},  // (10,20,30) and (11,21,31): truncated
  };
  for (const Case& c : cases) {
    auto got = solid_background_color(c.samples, c.solid, c.r, c.g, c.b);
    ASSERT_EQ(got.has_value(), c.colour.has_value()) << c.samples << "/" << c.solid;
    if (got) { EXPECT_EQ((std::array<int, 3>{got->r, got->g, got->b}), *c.colour); }
  }
}

TEST(AnalysisResult, ContentRectBetweenTheMedianBars) {
  DecodeRange landscape;
  landscape.sample_width = 1920;
  landscape.sample_height = 1080;
  DecodeRange turned = landscape;
  turned.rotation = 1;  // measured against the sample width
  const std::vector<InsetSample> bars(10, InsetSample{48, 48});
  // Only two of the ten tops are 48, so the median top is 0 while the median bottom stays 48,
  // leaving 1080 - 48 = 1032 rows.
  std::vector<InsetSample> few_tops(10, InsetSample{0, 48});
  few_tops[0].top = few_tops[1].top = 48;
  // A top beyond the frame is held to 1079, and one row of height remains even though the bottom
  // bar asks for 40 more.
  const std::vector<InsetSample> too_tall(10, InsetSample{5000, 40});
  struct Case {
    const DecodeRange& range;
    std::vector<InsetSample> insets;
    float y, height;
  } cases[] = {
      {landscape, bars, 48.0f / 1080, 984.0f / 1080},
      {landscape, few_tops, 0.0f, 1032.0f / 1080},
      {landscape, too_tall, 1079.0f / 1080, 1.0f / 1080},
      {turned, bars, 48.0f / 1920, 1824.0f / 1920},
      {landscape, {}, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    const ContentRect r = content_rect(c.range, c.insets);
    // Insets cover top and bottom only, so the rectangle spans the full width in every case.
    EXPECT_EQ(r.x, 0.0f);
    EXPECT_EQ(r.width, 1.0f);
    EXPECT_FLOAT_EQ(r.y, c.y);
    EXPECT_FLOAT_EQ(r.height, c.height);
  }
}

TEST(AnalysisResult, ARefusedCompleteMessageIsACancel) {
  auto view = std::make_shared<test::RecordingView>();
  view->refuse = true;
  NativeJobCancelFlag flag;
  auto out = assemble_analysis_result(AnalysisRunOutcome{}, true, new_native_job_context(view, "s", "j", flag));
  // This must stop the test on success, because reading error() from a result that holds a value
  // is undefined.
  ASSERT_FALSE(out);
  EXPECT_TRUE(is_cancelled(out.error()));

  view->refuse = false;
  // The same view now accepts messages, and a fresh flag keeps any cancellation of the refused
  // attempt out of this one.
  out = assemble_analysis_result(AnalysisRunOutcome{}, false,
                                 new_native_job_context(view, "s", "j", NativeJobCancelFlag{}));
  ASSERT_TRUE(out);
  const json::Json p = analysis_result_payload(*out);
  EXPECT_FALSE(p.contains("trackerVersion"));
  EXPECT_EQ(p["sourceFrameRate"], 30.0);  // unknown rate
  // Checking the last recorded payload shows that no other job message followed "complete".
  EXPECT_EQ(test::job_payloads(*view).back()["phase"], "complete");
}

}  // namespace
}  // namespace hx::video
