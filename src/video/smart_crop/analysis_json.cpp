/*
 * Reads the analysis start option from command arguments and writes the analysis records into the
 * result JSON. Reading runs in two layers: an inner parser checks the value's shape and types, and
 * the outer function decides whether the value is present and adds the argument name to the
 * parser's error text. Writing starts at the function that fills the result object, which builds
 * each member through the matching conversion overload. The functions share only constant tables,
 * so no call depends on an earlier one.
 */
#include "video/smart_crop/analysis_json.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace hx::video {
namespace {

// Both names serve the key comparison and the unknown-field error text, so changing one alters the
// accepted input and the message together.
constexpr std::string_view kObjectFlag = "disableObjectTileRecovery";
constexpr std::string_view kFaceFlag = "disableFaceTileRecovery";

// Checks the type before reading, so no conversion takes place: 0, 1, "true" and null are all
// refused.
Result<bool> read_flag(const json::Json& value) {
  if (!value.is_boolean()) return fail(json::invalid_type(value, "a boolean"));
  return value.get<bool>();
}

using U64Member = std::uint64_t AnalysisMetrics::*;

// Member names with their fields, in the record's field order.
constexpr std::pair<std::string_view, U64Member> kMetricFields[] = {
    {"decodeDurationMs", &AnalysisMetrics::decode_duration_ms},
    {"inferenceDurationMs", &AnalysisMetrics::inference_duration_ms},
    {"analysisDurationMs", &AnalysisMetrics::analysis_duration_ms},
    {"mergeDurationMs", &AnalysisMetrics::merge_duration_ms},
    {"resultChunkCount", &AnalysisMetrics::result_chunk_count},
    {"drainDurationMs", &AnalysisMetrics::drain_duration_ms},
    {"faceInferenceMs", &AnalysisMetrics::face_inference_ms},
    {"objectInferenceMs", &AnalysisMetrics::object_inference_ms},
    {"poseInferenceMs", &AnalysisMetrics::pose_inference_ms},
    {"baseFacePasses", &AnalysisMetrics::base_face_passes},
    {"baseObjectPasses", &AnalysisMetrics::base_object_passes},
    {"basePosePasses", &AnalysisMetrics::base_pose_passes},
    {"recoveryFacePasses", &AnalysisMetrics::recovery_face_passes},
    {"recoveryObjectPasses", &AnalysisMetrics::recovery_object_passes},
    {"baseFaceInferenceMs", &AnalysisMetrics::base_face_inference_ms},
    {"recoveryFaceInferenceMs", &AnalysisMetrics::recovery_face_inference_ms},
    {"baseObjectInferenceMs", &AnalysisMetrics::base_object_inference_ms},
    {"recoveryObjectInferenceMs", &AnalysisMetrics::recovery_object_inference_ms},
    {"basePoseInferenceMs", &AnalysisMetrics::base_pose_inference_ms},
    {"faceInferenceCalls", &AnalysisMetrics::face_inference_calls},
    {"faceMultiframeInferenceCalls", &AnalysisMetrics::face_multiframe_inference_calls},
    {"faceFullBatchCount", &AnalysisMetrics::face_full_batch_count},
    {"faceInferenceFrames", &AnalysisMetrics::face_inference_frames},
    {"faceBatchCollectWaitMs", &AnalysisMetrics::face_batch_collect_wait_ms},
    {"objectPreprocessMs", &AnalysisMetrics::object_preprocess_ms},
    {"objectDecodeMs", &AnalysisMetrics::object_decode_ms},
    {"zeroCopyTileCount", &AnalysisMetrics::zero_copy_tile_count},
    {"zeroCopyTileBytesAvoided", &AnalysisMetrics::zero_copy_tile_bytes_avoided},
    {"yoloxFastDecodeSkippedRows", &AnalysisMetrics::yolox_fast_decode_skipped_rows},
    {"orientationProbePasses", &AnalysisMetrics::orientation_probe_passes},
    {"peakFaceQueueDepth", &AnalysisMetrics::peak_face_queue_depth},
    {"peakObjectQueueDepth", &AnalysisMetrics::peak_object_queue_depth},
    {"encodedJpegBytes", &AnalysisMetrics::encoded_jpeg_bytes},
    {"trackerDurationMs", &AnalysisMetrics::tracker_duration_ms},
    {"trackedSubjectCount", &AnalysisMetrics::tracked_subject_count},
    {"predictedSubjectCount", &AnalysisMetrics::predicted_subject_count},
    {"codecDecodeApiMs", &AnalysisMetrics::codec_decode_api_ms},
    {"histogramMs", &AnalysisMetrics::histogram_ms},
    {"sampleScaleMs", &AnalysisMetrics::sample_scale_ms},
    {"frameCopyRotateMs", &AnalysisMetrics::frame_copy_rotate_ms},
    {"borderAnalysisMs", &AnalysisMetrics::border_analysis_ms},
    {"queueWaitMs", &AnalysisMetrics::queue_wait_ms},
    {"facePreprocessMs", &AnalysisMetrics::face_preprocess_ms},
    {"posePreprocessMs", &AnalysisMetrics::pose_preprocess_ms},
    {"decodedFrameCount", &AnalysisMetrics::decoded_frame_count},
    {"histogramSampleCount", &AnalysisMetrics::histogram_sample_count},
    {"decodeThreadCount", &AnalysisMetrics::decode_thread_count},
};

// Reads one `visionAblation` value: an object with the two boolean members
// (missing ones false, unknown ones refused), or an array of at most two
// booleans in field order. Fails with the reader's unknown-field,
// invalid-type or invalid-length text.
Result<VisionAblationConfig> vision_ablation_from_json(const json::Json& value) {
  VisionAblationConfig config;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == kObjectFlag) {
        config.disable_object_tile_recovery = HX_TRY(read_flag(member));
      } else if (key == kFaceFlag) {
        config.disable_face_tile_recovery = HX_TRY(read_flag(member));
      } else {
        // One unknown key fails the whole value, even when the other members were valid, so a
        // misspelt switch is reported rather than silently ignored.
        return fail(fmt::format("unknown field `{}`, expected `{}` or `{}`", key, kObjectFlag, kFaceFlag));
      }
    }
    return config;
  }
  if (value.is_array()) {
    // Checked before any element is read, so an array such as [1, 2, 3] fails for its length and
    // not for the type of its first element.
    if (value.size() > 2) return fail(json::invalid_length(value.size(), "fewer elements in array"));
    // Elements can be left off from the end: [] keeps both switches false, [true] sets only the
    // object switch, and [false, true] sets only the face switch.
    if (value.size() > 0) config.disable_object_tile_recovery = HX_TRY(read_flag(value[0]));
    if (value.size() > 1) config.disable_face_tile_recovery = HX_TRY(read_flag(value[1]));
    return config;
  }
  // Strings, numbers and plain booleans end here. Null does not, because the caller has already
  // turned it into an empty option.
  return fail(json::invalid_type(value, "struct VisionAblationConfig"));
}

}  // namespace

Result<std::optional<VisionAblationConfig>> read_vision_ablation(const json::ArgReader& args) {
  constexpr std::string_view key = "visionAblation";
  auto value = HX_TRY(args.opt<json::Json>(key));
  // An empty option differs from `{}`, which yields a config whose two switches are both false.
  if (!value || value->is_null()) return std::optional<VisionAblationConfig>{};
  auto config = vision_ablation_from_json(*value);
  // The parser knows nothing of the argument it reads, so the key is added to its text here.
  if (!config) return fail(args.invalid_args(key, config.error().text));
  return std::optional<VisionAblationConfig>(*config);
}

StaticFeatureSample static_feature_sample(double time, const FrameBorder& border) {
  StaticFeatureSample sample;
  sample.time = time;
  sample.has_solid_color_background = border.solid_background;
  // Copied only under the flag, which keeps the colour present exactly when
  // has_solid_color_background is true; otherwise the border's colour is dropped.
  if (border.solid_background) sample.solid_background_color = border.background_color;
  return sample;
}

json::Json to_json(const StaticFeatureSample& sample) {
  json::Json out = json::Json::object();
  out["time"] = sample.time;
  out["hasSolidColorBackground"] = sample.has_solid_color_background;
  // Without a colour the member is left out altogether, not written as null, so a reader has to
  // test for its presence.
  if (sample.solid_background_color) {
    const Rgb8& c = *sample.solid_background_color;
    out["solidBackgroundColor"] = json::Json{{"r", c.r}, {"g", c.g}, {"b", c.b}};
  }
  return out;
}

json::Json to_json(const AnalysisMetrics& metrics) {
  json::Json out = json::Json::object();
  // Each table row pairs a name with a pointer to member, through which the value is read. A
  // counter added to the struct but not to the table still compiles and is missing from the
  // output.
  for (const auto& [name, field] : kMetricFields) out[std::string(name)] = metrics.*field;
  // Written apart from the loop because the table's pointer type accepts only 64-bit unsigned
  // members.
  out["fastDecodeEnabled"] = metrics.fast_decode_enabled;
  return out;
}

json::Json to_json(const ContentRect& rect) {
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array of
  // arrays.
  return json::Json{{"x", static_cast<double>(rect.x)},
                    {"y", static_cast<double>(rect.y)},
                    {"width", static_cast<double>(rect.width)},
                    {"height", static_cast<double>(rect.height)}};
}

void add_analysis_records(json::Json& result, std::span<const StaticFeatureSample> samples,
                          const AnalysisMetrics& metrics, const ContentRect& rect) {
  // Starts as an array, so a run without samples writes [] instead of null.
  json::Json list = json::Json::array();
  for (const StaticFeatureSample& s : samples) list.push_back(to_json(s));
  // Assignment by key replaces a member of the same name and leaves the others in `result` alone.
  // `result` must be an object, or null, which the first assignment turns into one.
  result["staticFeatureSamples"] = std::move(list);
  result["metrics"] = to_json(metrics);
  result["contentRect"] = to_json(rect);
}

}  // namespace hx::video
