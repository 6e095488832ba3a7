// The analysis option reader and the JSON texts of the analysis records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "video/smart_crop/analysis_json.h"

namespace hx::video {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Json parse(const std::string& text) { return *json::parse(text); }

// An absent or null option gives no config at all, while an empty object or array gives a config
// with both switches off. The comparison is on the optional itself, so the two outcomes cannot be
// mixed up.
TEST(VisionAblation, ReadsObjectsAndArrays) {
  struct Case {
    const char* args;
    std::optional<VisionAblationConfig> want;
  };
  // In the wanted configs the object switch comes first and the face switch second, which is also
  // the order of the array form. A short array leaves the rest at false: [true] reads as {true,
  // false}.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"visionAblation":null})", std::nullopt},
      {R"({"visionAblation":{}})", VisionAblationConfig{false, false}},
      {R"({"visionAblation":[]})", VisionAblationConfig{false, false}},
      {R"({"visionAblation":{"disableFaceTileRecovery":true}})", VisionAblationConfig{false, true}},
      {R"({"visionAblation":{"disableObjectTileRecovery":true,"disableFaceTileRecovery":false}})",
       VisionAblationConfig{true, false}},
      {R"({"visionAblation":[true]})", VisionAblationConfig{true, false}},
      {R"({"visionAblation":[false,true]})", VisionAblationConfig{false, true}},
  };
  for (const Case& c : cases) {
    const json::Json args = parse(c.args);
    // The reader gets the address of args, so args is kept in a named variable that lives through
    // the read. The command name is passed in because refusals quote it.
    json::ArgReader reader("start_trovel_winml_analysis", &args);
    auto got = read_vision_ablation(reader);
    ASSERT_TRUE(got) << c.args << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.args;
  }
}

// The full error text is compared, so a change of wording, quoting or the order of the listed
// field names breaks this test.
TEST(VisionAblation, RefusalsNameWhatWasWrong) {
  const std::string prefix = "invalid args `visionAblation` for command `start_trovel_winml_analysis`: ";
  struct Case {
    const char* value;
    std::string want;
  };
  // Null is accepted for the whole option but refused for a single switch. An unknown key is an
  // error and is not ignored, and an array may be shorter than two entries but not longer. The
  // number 1 does not stand in for true in either form.
  const Case cases[] = {
      {R"({"disableFaceTileRecovery":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"disableFaceTileRecovery":null})", "invalid type: null, expected a boolean"},
      {R"({"disableFaceRecovery":true})",
       "unknown field `disableFaceRecovery`, expected `disableObjectTileRecovery` or `disableFaceTileRecovery`"},
      {R"([true,false,true])", "invalid length 3, expected fewer elements in array"},
      {R"([1])", "invalid type: integer `1`, expected a boolean"},
      {R"("fast")", "invalid type: string \"fast\", expected struct VisionAblationConfig"},
      {R"(true)", "invalid type: boolean `true`, expected struct VisionAblationConfig"},
  };
  for (const Case& c : cases) {
    json::Json args = json::Json::object();
    // Each bad value is placed under the option's key, so the reader meets it as a real argument
    // and not as the whole argument object.
    args["visionAblation"] = parse(c.value);
    json::ArgReader reader("start_trovel_winml_analysis", &args);
    auto got = read_vision_ablation(reader);
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().text, prefix + c.want);
  }
}

// Keys come out in alphabetical order, at the inner level too, whatever the order of the struct
// fields. A missing colour leaves its key out, whereas a time that is NaN or infinite keeps its
// key with the value null, since JSON has no such numbers.
TEST(AnalysisRecords, StaticFeatureSamples) {
  struct Case {
    StaticFeatureSample sample;
    const char* want;
  };
  const Case cases[] = {
      {{1.5, true, Rgb8{255, 128, 0}},
       R"({"hasSolidColorBackground":true,"solidBackgroundColor":{"b":0,"g":128,"r":255},"time":1.5})"},
      {{2.0, false, std::nullopt}, R"({"hasSolidColorBackground":false,"time":2.0})"},
      {{std::numeric_limits<double>::quiet_NaN(), false, std::nullopt},
       R"({"hasSolidColorBackground":false,"time":null})"},
      {{std::numeric_limits<double>::infinity(), false, std::nullopt},
       R"({"hasSolidColorBackground":false,"time":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::dump(to_json(c.sample)), c.want);

  // The last two numbers of a border do not reach the JSON. The second border does carry a colour,
  // 9, 9, 9, but its flag is false, so the sample must drop the colour.
  const FrameBorder solid{true, {1, 2, 3}, 4, 5};
  const FrameBorder busy{false, {9, 9, 9}, 0, 0};
  EXPECT_EQ(json::dump(to_json(static_feature_sample(0.25, solid))),
            R"({"hasSolidColorBackground":true,"solidBackgroundColor":{"b":3,"g":2,"r":1},"time":0.25})");
  EXPECT_EQ(json::dump(to_json(static_feature_sample(0.25, busy))), R"({"hasSolidColorBackground":false,"time":0.25})");
}

// The fields are floats and are widened to double before printing, so 0.8f shows as
// 0.800000011920929 and not as 0.8. Whole values keep their ".0", which marks them as
// floating-point numbers.
TEST(AnalysisRecords, ContentRect) {
  EXPECT_EQ(json::dump(to_json(ContentRect{0.0f, 0.0f, 1.0f, 1.0f})), R"({"height":1.0,"width":1.0,"x":0.0,"y":0.0})");
  EXPECT_EQ(json::dump(to_json(ContentRect{0.0f, 0.1f, 1.0f, 0.8f})),
            R"({"height":0.800000011920929,"width":1.0,"x":0.0,"y":0.10000000149011612})");
  EXPECT_EQ(json::dump(to_json(ContentRect{std::nanf(""), 0.0f, 1.0f, 1.0f})),
            R"({"height":1.0,"width":1.0,"x":null,"y":0.0})");
}

// Four metrics are set and the others stay at zero, which shows that zero values are written out
// and not skipped.
TEST(AnalysisRecords, MetricsAndTheWholeResult) {
  AnalysisMetrics m;
  m.decode_duration_ms = 1;
  m.decode_thread_count = 2;
  // The largest unsigned 64-bit value. Passing through a signed type would print -1, and passing
  // through a double would lose the last digits.
  m.zero_copy_tile_bytes_avoided = 18446744073709551615ull;
  m.fast_decode_enabled = true;
  const std::string want =
      R"({"analysisDurationMs":0,"baseFaceInferenceMs":0,"baseFacePasses":0,"baseObjectInferenceMs":0,)"
      R"("baseObjectPasses":0,"basePoseInferenceMs":0,"basePosePasses":0,"borderAnalysisMs":0,)"
      R"("codecDecodeApiMs":0,"decodeDurationMs":1,"decodeThreadCount":2,"decodedFrameCount":0,)"
      R"("drainDurationMs":0,"encodedJpegBytes":0,"faceBatchCollectWaitMs":0,"faceFullBatchCount":0,)"
      R"("faceInferenceCalls":0,"faceInferenceFrames":0,"faceInferenceMs":0,"faceMultiframeInferenceCalls":0,)"
      R"("facePreprocessMs":0,"fastDecodeEnabled":true,"frameCopyRotateMs":0,"histogramMs":0,)"
      R"("histogramSampleCount":0,"inferenceDurationMs":0,"mergeDurationMs":0,"objectDecodeMs":0,)"
      R"("objectInferenceMs":0,"objectPreprocessMs":0,"orientationProbePasses":0,"peakFaceQueueDepth":0,)"
      R"("peakObjectQueueDepth":0,"poseInferenceMs":0,"posePreprocessMs":0,"predictedSubjectCount":0,)"
      R"("queueWaitMs":0,"recoveryFaceInferenceMs":0,"recoveryFacePasses":0,"recoveryObjectInferenceMs":0,)"
      R"("recoveryObjectPasses":0,"resultChunkCount":0,"sampleScaleMs":0,"trackedSubjectCount":0,)"
      R"("trackerDurationMs":0,"yoloxFastDecodeSkippedRows":0,"zeroCopyTileBytesAvoided":18446744073709551615,)"
      R"("zeroCopyTileCount":0})";
  EXPECT_EQ(json::dump(to_json(m)), want);
  // A metric added to or removed from the JSON changes this number as well as the text above.
  EXPECT_EQ(to_json(m).size(), 48u);

  json::Json result = json::Json::object();
  // An entry made beforehand shows that the records are added to an existing object and do not
  // replace it.
  result["frames"] = 3;
  // The second colour is black, all zeros, and is still written: what counts is whether a colour
  // is present, not its value.
  const StaticFeatureSample samples[] = {{0.0, false, std::nullopt}, {1.0, true, Rgb8{0, 0, 0}}};
  add_analysis_records(result, samples, AnalysisMetrics{}, ContentRect{});
  const std::string text = json::dump(result);
  // The first 60 characters end in the opening letter of "frames". This shows the default
  // rectangle covering the full frame, and the older key sorted in after it.
  EXPECT_EQ(text.substr(0, 60), R"({"contentRect":{"height":1.0,"width":1.0,"x":0.0,"y":0.0},"f)");
  EXPECT_NE(text.find(R"("staticFeatureSamples":[{"hasSolidColorBackground":false,"time":0.0},)"
                      R"({"hasSolidColorBackground":true,"solidBackgroundColor":{"b":0,"g":0,"r":0},"time":1.0}])"),
            std::string::npos);
  EXPECT_TRUE(result["metrics"].is_object());
}

TEST(Base64, StandardPaddedText) {
  struct Case {
    std::string bytes, want;
  };
  // Lengths 0 to 6 cover each remainder of a division by three: one byte left over gives two
  // padding signs, two bytes give one, none gives none. The last case needs its explicit length
  // because of the zero byte inside, and it yields the slash of the standard alphabet, which the
  // URL variant replaces.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(base64_encode({p, c.bytes.size()}), c.want);
    // The size function must agree with the real output, padding included: 4 bytes need two
    // groups, so 8 characters.
    EXPECT_EQ(base64_encoded_size(c.bytes.size()), c.want.size());
  }
}

}  // namespace
}  // namespace hx::video
