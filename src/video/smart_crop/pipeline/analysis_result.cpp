/*
 * Turns the outcome of a finished run into the result, and the result into its JSON payload.
 * assemble_analysis_result owns the outcome it is given: it reports completion first, then moves
 * the long vectors out of the decode state and derives the background colour and the content
 * rectangle through two helpers that depend only on their arguments. analysis_result_payload reads
 * the assembled result without changing it.
 */
#include "video/smart_crop/pipeline/analysis_result.h"

#include <algorithm>
#include <cmath>

#include "video/smart_crop/plumbing/progress.h"

namespace hx::video {
namespace {

// Any device other than the high-performance DirectX one is written as "cpu".
std::string_view device_text(VisionDevice device) {
  return device == VisionDevice::DirectXHighPerformance ? "directx-high-performance" : "cpu";
}

json::Json color_json(RgbColor c) { return json::Json{{"r", c.r}, {"g", c.g}, {"b", c.b}}; }

// Widening keeps the float's exact value, so 0.75f stays 0.75 while 0.1f becomes about
// 0.1000000015.
json::Json widen(float value) { return json::Json(static_cast<double>(value)); }

}  // namespace

// The sums are divided by `solid`, not by `samples`, and whole division drops the fraction. With
// 10 samples, 6 of them solid, and a red sum of 605, the share is 0.6, which is just enough, and
// red is 605 / 6 = 100. With 5 solid samples the share is 0.5 and there is no colour.
std::optional<RgbColor> solid_background_color(std::uint64_t samples, std::uint64_t solid, std::uint64_t r_sum,
                                               std::uint64_t g_sum, std::uint64_t b_sum) {
  // With both counts zero the share would be NaN, which is not below the limit, and the whole
  // divisions by a zero `solid` would then follow.
  if (samples == 0 || solid == 0) return std::nullopt;
  if (static_cast<double>(solid) / static_cast<double>(samples) < kSolidBackgroundShare) return std::nullopt;
  return RgbColor{static_cast<std::uint8_t>(r_sum / solid), static_cast<std::uint8_t>(g_sum / solid),
                  static_cast<std::uint8_t>(b_sum / solid)};
}

// For an analysed height of 360 with median bars of 45 rows at the top and at the bottom, y is 45
// / 360 = 0.125 and height is 270 / 360 = 0.75. x and width stay at the full frame, since only top
// and bottom bars are measured.
ContentRect content_rect(const DecodeRange& range, std::span<const InsetSample> insets) {
  const std::uint32_t h = range.rotation == 1 || range.rotation == 3 ? range.sample_width : range.sample_height;
  // The arithmetic is unsigned, so h - 1 would wrap round for a height of zero.
  if (insets.empty() || h == 0) return {};
  // The two clamps leave at least one row and keep the subtractions from wrapping. With h = 10 and
  // a top median of 12, top becomes 9, bottom is then limited to 0, and one row remains.
  const std::uint32_t top = std::min(median_inset(insets, EdgeSide::Top), h - 1);
  const std::uint32_t bottom = std::min(median_inset(insets, EdgeSide::Bottom), h - top - 1);
  const auto height = static_cast<float>(h);
  return ContentRect{0.0f, static_cast<float>(top) / height, 1.0f, static_cast<float>(h - top - bottom) / height};
}

std::expected<AnalysisResult, VisionError> assemble_analysis_result(AnalysisRunOutcome outcome, bool tracking,
                                                                    const NativeJobContext& context) {
  DecodedRange& d = outcome.decoded;
  AnalysisProgress complete;
  complete.phase = "complete";
  complete.percent = 100;
  // Progress time counts from the start of the range, so its end is the range's length: a range
  // from 10 to 25 seconds reports 15.
  complete.timestamp_sec = d.range.end - d.range.start;
  complete.eta_seconds = 0.0;
  if (auto failed = dispatch_analysis_progress(context, complete)) return std::unexpected(*failed);

  const DecodeStageState& s = d.state;
  const FinalizeResult& f = outcome.finalized;
  AnalysisResult r;
  r.face_device = f.face_device;
  r.object_device = f.object_device;
  r.pose_device = f.pose_device;
  r.frame_width = d.range.display_width;
  r.frame_height = d.range.display_height;
  r.face_samples = f.face_samples;
  r.subject_samples = f.subject_samples;
  r.solid_background =
      solid_background_color(s.samples_enqueued, s.solid_samples, s.solid_r_sum, s.solid_g_sum, s.solid_b_sum);
  // `s` refers to the same state that these three vectors are moved out of. Its counts and
  // border_insets are still read further down, but these vectors must not be read through it any
  // more.
  r.scene_cut_times = std::move(d.state.scene_cut_times);
  r.frame_times = std::move(d.state.frame_times);
  r.static_features = std::move(d.state.static_features);
  // Infinity would pass the > 0 test on its own, hence the finite check. It falls back to 30, as
  // do NaN, zero and negative rates.
  r.source_frame_rate = std::isfinite(d.frame_rate) && d.frame_rate > 0 ? d.frame_rate : 30.0;
  r.content = content_rect(d.range, s.border_insets);
  r.tracking = tracking;
  r.fast_decode = d.fast_decode;

  const auto& c = outcome.counters;
  auto slot = [&c](WorkerCounter w) { return c[static_cast<std::size_t>(w)]; };
  // One number serves as both the face and the object base pass count, because
  // run_analysis_pipeline refuses a run whose face or object result count differs from it.
  const std::uint64_t n = s.samples_enqueued;
  // The keys are string literals, which outlive the result; a key built at run time would leave
  // its string_view dangling. Times kept in microseconds are turned into milliseconds by whole
  // division, so 1999 gives 1 and anything below 1000 gives 0.
  r.metrics = {
      {"decodeDurationMs", d.stats.decode_ms},
      {"inferenceDurationMs", f.inference_ms},
      {"analysisDurationMs", outcome.analysis_ms},
      {"mergeDurationMs", f.merge_ms},
      {"resultChunkCount", f.chunks},
      {"drainDurationMs", outcome.drain_ms},
      {"faceInferenceMs", f.face_inference_ms},
      {"objectInferenceMs", f.object_inference_ms},
      {"poseInferenceMs", f.pose_inference_ms},
      {"baseFacePasses", n},
      {"baseObjectPasses", n},
      {"basePosePasses", slot(WorkerCounter::PosePasses)},
      {"recoveryFacePasses", f.face_recovery_passes},
      {"recoveryObjectPasses", f.object_recovery_passes},
      {"baseFaceInferenceMs", slot(WorkerCounter::FaceFrameModelMs)},
      {"recoveryFaceInferenceMs", slot(WorkerCounter::FaceTileModelMs)},
      {"baseObjectInferenceMs", slot(WorkerCounter::ObjectFrameModelMs)},
      {"recoveryObjectInferenceMs", slot(WorkerCounter::ObjectTileModelMs)},
      {"basePoseInferenceMs", slot(WorkerCounter::PoseModelMs)},
      {"faceInferenceCalls", slot(WorkerCounter::FaceBatches)},
      {"faceMultiframeInferenceCalls", slot(WorkerCounter::FaceMultiframeBatches)},
      {"faceFullBatchCount", slot(WorkerCounter::FaceFullBatches)},
      {"faceInferenceFrames", slot(WorkerCounter::FaceBatchFrames)},
      {"faceBatchCollectWaitMs", slot(WorkerCounter::Unused)},
      {"objectPreprocessMs", slot(WorkerCounter::ObjectPreprocessUs) / 1000},
      {"objectDecodeMs", slot(WorkerCounter::ObjectDecodeUs) / 1000},
      {"zeroCopyTileCount", slot(WorkerCounter::ZeroCopyTiles)},
      {"zeroCopyTileBytesAvoided", slot(WorkerCounter::ZeroCopyBytesAvoided)},
      {"yoloxFastDecodeSkippedRows", slot(WorkerCounter::YoloxSkippedRows)},
      {"orientationProbePasses", 0},
      {"peakFaceQueueDepth", s.peak_face_queue},
      {"peakObjectQueueDepth", s.peak_object_queue},
      {"encodedJpegBytes", 0},
      {"trackerDurationMs", f.tracker_ms},
      {"trackedSubjectCount", f.tracked_subjects},
      {"predictedSubjectCount", f.predicted_subjects},
      {"codecDecodeApiMs", d.stats.codec_api_us / 1000},
      {"histogramMs", s.histogram_us / 1000},
      {"sampleScaleMs", s.sample_scale_us / 1000},
      {"frameCopyRotateMs", s.copy_rotate_us / 1000},
      {"borderAnalysisMs", s.border_us / 1000},
      {"queueWaitMs", s.queue_wait_us / 1000},
      {"facePreprocessMs", outcome.face_preprocess_ms},
      {"posePreprocessMs", outcome.pose_preprocess_ms},
      {"decodedFrameCount", s.frames_seen},
      {"histogramSampleCount", s.histogram_count},
      {"decodeThreadCount", d.decoder_threads},
  };
  return r;
}

json::Json analysis_result_payload(const AnalysisResult& r) {
  json::Json features = json::Json::array();
  for (const StaticFeature& f : r.static_features) {
    json::Json item = {{"time", f.time}, {"hasSolidColorBackground", f.solid}};
    // A sample without a colour leaves the key out, unlike the payload's own solidBackgroundColor,
    // which is written as null.
    if (f.colour_present) item["solidBackgroundColor"] = color_json(RgbColor{f.r, f.g, f.b});
    features.push_back(std::move(item));
  }
  json::Json metrics = json::Json::object();
  for (const auto& [key, value] : r.metrics) metrics[std::string(key)] = value;
  // The metrics list holds unsigned integers only, so this flag is kept beside it and joins the
  // object here as a boolean.
  metrics["fastDecodeEnabled"] = r.fast_decode;

  json::Json out = json::Json::object();
  out["engine"] = "winml";
  out["faceDevice"] = device_text(r.face_device);
  out["objectDevice"] = device_text(r.object_device);
  out["poseDevice"] = device_text(r.pose_device);
  out["frameWidth"] = r.frame_width;
  out["frameHeight"] = r.frame_height;
  out["faceSampleCount"] = r.face_samples;
  out["subjectSampleCount"] = r.subject_samples;
  out["sceneCutTimestamps"] = r.scene_cut_times;
  out["frameTimestamps"] = r.frame_times;
  out["sourceFrameRate"] = r.source_frame_rate;
  // This flag and the colour come from the same optional, so false goes with a null colour and
  // true with an object.
  out["hasSolidColorBackground"] = r.solid_background.has_value();
  out["solidBackgroundColor"] = r.solid_background ? color_json(*r.solid_background) : json::Json(nullptr);
  out["staticFeatureSamples"] = std::move(features);
  out["contentRect"] = json::Json{{"x", widen(r.content.x)},
                                  {"y", widen(r.content.y)},
                                  {"width", widen(r.content.width)},
                                  {"height", widen(r.content.height)}};
  out["modelVersion"] = kAnalysisModelId;
  if (r.tracking) out["trackerVersion"] = kTrackerVersion;
  out["metrics"] = std::move(metrics);
  return out;
}

}  // namespace hx::video
