// Number and string text of the analysis records, the progress payloads and
// their dispatch.
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_view.h"

#include "video/smart_crop/json_text.h"
#include "video/smart_crop/plumbing/progress.h"

namespace hx::video {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Whole numbers keep ".0" and zero keeps its sign. Plain notation reaches from 0.00001 to 1e15 in
// this table, with exponents at 1e-6 and below and from 1e16, where a plus sign is written. NaN
// and the infinities become null because JSON has no number for them. A float widened to double
// shows its extra digits, so 0.1f and 0.1 give different texts.
TEST(NumberText, SixtyFourBitRule) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {3.0, "3.0"},
      {1200.0, "1200.0"},
      {12.5, "12.5"},
      {0.00125, "0.00125"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345678e20, "1.2345678e+20"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.1, "0.1"},
      {123456789012345.6, "123456789012345.6"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.value;
}

// The limits differ from the 64-bit rule: 1e-6 is written out as 0.000001 here, and exponents are
// already used at 1e13. Swapping the two functions would therefore change more than the number of
// digits.
TEST(NumberText, ThirtyTwoBitRuleIsShortestAtSinglePrecision) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {-0.0f, "-0.0"},
      {0.33333334f, "0.33333334"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.value;
}

TEST(NumberText, StringsEscapeQuotesBackslashesAndControlsOnly) {
  std::string text;
  StringOut out(text);
  // The slash and the two UTF-8 bytes of é pass unchanged. Bytes 0x01 and 0x1f have no short
  // escape and take the four-digit form.
  ASSERT_TRUE(write_string(out, std::string("a\"b\\c/\b\t\n\f\r\x01\x1f\xc3\xa9", 15)));
  EXPECT_EQ(text, "\"a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\"");
}

// The two detections differ in their optional fields: the first has a source, no track and
// predicted false, the second a track, predicted true and no source. The payload test expects a
// key for predicted only where it is true.
SubjectSample subject_sample() {
  SubjectSample s;
  s.time = 0.2;
  s.detections.push_back({{0.1f, 0.25f, 0.5f, 0.5f}, "person", 1.0f, std::nullopt, false, "yolox"});
  s.detections.push_back({{0, 0, 1, 1}, "dog", 0.5f, 7, true, std::nullopt});
  s.autoflip_faces.push_back({{0.5f, 0.5f, 0.25f, 0.25f}, {}, std::nullopt, false});
  s.pose_subjects.push_back({{0, 0, 0.5f, 1}, 0.75f, 1000001, false, NormalizedBox{0, 0, 0.5f, 0.25f}, std::nullopt});
  s.importance_signals.push_back({{0.25f, 0.25f, 0.5f, 0.5f}, "motion", 0.5f});
  return s;
}

TEST(ProgressPayload, KeysAscendOptionalKeysLeftOutAndFloatsWidened) {
  // An unset eta is written as null, whereas the unset face samples leave no key at all.
  AnalysisProgress p;
  p.phase = "inferencing";
  p.percent = 93;
  p.timestamp_sec = 6.2;
  p.subject_samples = std::vector<SubjectSample>{subject_sample()};
  p.queued_detections = 68;
  // Comparing the whole text fixes the key order at each level as well as the number format. The
  // box x of 0.1f appears as 0.10000000149011612, while the time, a double, stays 0.2.
  EXPECT_EQ(
      json_text(analysis_progress_payload(p)),
      R"({"etaSeconds":null,"percent":93,"phase":"inferencing","queuedDetections":68,"subjectSamples":[)"
      R"({"autoflipFaces":[{"box":{"height":0.25,"width":0.25,"x":0.5,"y":0.5},"keypoints":[]}],)"
      R"("detections":[{"box":{"height":0.5,"width":0.5,"x":0.10000000149011612,"y":0.25},)"
      R"("detectorSource":"yolox","label":"person","score":1.0},)"
      R"({"box":{"height":1.0,"width":1.0,"x":0.0,"y":0.0},"label":"dog","predicted":true,"score":0.5,"trackId":7}],)"
      R"("importanceSignals":[{"box":{"height":0.5,"width":0.5,"x":0.25,"y":0.25},"confidence":0.5,"kind":"motion"}],)"
      R"("modelId":"trovel-vision-v5-yolox-s-scrfd10g-tiled",)"
      R"("poseSubjects":[{"box":{"height":1.0,"width":0.5,"x":0.0,"y":0.0},)"
      R"("headBox":{"height":0.25,"width":0.5,"x":0.0,"y":0.0},"score":0.75,"trackId":1000001}],)"
      R"("time":0.2}],"timestampSec":6.2})");
}

TEST(ProgressPayload, FaceSampleAndCompletePhase) {
  // The width 1080 comes before the height 1920 in the initialiser, but frameH precedes frameW in
  // the text because keys ascend. The NaN time becomes null.
  FaceSample f{kNaN, {{10.5f, 20, 30, 40}}, 1080, 1920, true};
  EXPECT_EQ(
      json_text(serialize_face_sample(f)),
      R"({"faces":[{"height":40.0,"width":30.0,"x":10.5,"y":20.0}],"frameH":1920,"frameW":1080,"sceneCut":true,"time":null})");
  f.scene_cut = false;
  EXPECT_FALSE(serialize_face_sample(f).contains("sceneCut"));

  // An eta of 0.0 is a value and is written, unlike an unset one.
  AnalysisProgress done{"complete", 100, 12.0, 0.0, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(json_text(analysis_progress_payload(done)),
            R"({"etaSeconds":0.0,"percent":100,"phase":"complete","queuedDetections":0,"timestampSec":12.0})");
  // An empty list is not the same as an unset one: it must reach the page as an empty array.
  AnalysisProgress empty_lists{
      "inferencing", 90, 0, std::nullopt, std::vector<FaceSample>{}, std::vector<SubjectSample>{}, 0};
  const auto payload = analysis_progress_payload(empty_lists);
  EXPECT_EQ(payload["faceSamples"], json::Json::array());
  EXPECT_EQ(payload["subjectSamples"], json::Json::array());
}

using test::RecordingView;

TEST(ProgressDispatch, SendsTheWrittenTextAndTurnsFailuresIntoCancelled) {
  auto view = std::make_shared<RecordingView>();
  NativeJobCancelFlag flag;
  auto context = new_native_job_context(view, "frontend-a", "analysis-1", flag);
  // The timestamp must appear in the script just as f64_text writes it, 0.00001 and not in
  // exponent form, so the payload text has to reach the script without being formatted again.
  AnalysisProgress p{"decoding", 4, 0.00001, std::nullopt, std::nullopt, std::nullopt, 1};
  // No value means the message was sent; a failure is returned as the error itself.
  EXPECT_EQ(dispatch_analysis_progress(context, p), std::nullopt);
  ASSERT_EQ(view->scripts.size(), 1u);
  EXPECT_NE(view->scripts[0].find(R"("sequence":0,"message":{"type":"progress","payload":{"etaSeconds":null,)"
                                  R"("percent":4,"phase":"decoding","queuedDetections":1,"timestampSec":0.00001}})"),
            std::string::npos)
      << view->scripts[0];

  view->refuse = true;
  auto refused = dispatch_analysis_progress(context, p);
  ASSERT_TRUE(refused);
  // The view's text survives, but the code becomes "cancelled" and the error is not fatal, so a
  // closed page looks like a cancelled job to the caller.
  EXPECT_EQ(*refused, (VisionError{"the web view is closed", "cancelled", false}));
  EXPECT_TRUE(flag.is_cancelled());

  // The view accepts scripts again, yet the flag set by the earlier refusal stays set. The
  // dispatch stops before it reaches the view, and the script count remains 1.
  view->refuse = false;
  auto after = dispatch_analysis_progress(context, p);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (VisionError{"Native job was cancelled", "cancelled", false}));
  EXPECT_EQ(view->scripts.size(), 1u);
}

}  // namespace
}  // namespace hx::video
