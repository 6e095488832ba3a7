#pragma once
// The analysis start option `visionAblation` and the records that the
// analysis result carries: `staticFeatureSamples`, `metrics` and
// `contentRect`. The records are written as free-form JSON values, so their
// members come out in ascending order of their names; non-finite numbers are
// written as null.

#include <cstdint>
#include <optional>
#include <span>

#include "core/json.h"
#include "core/result.h"
#include "video/image/border.h"

namespace hx::video {

// Switches off the tiled recovery passes of the object and face detectors.
struct VisionAblationConfig {
  bool disable_object_tile_recovery = false;
  bool disable_face_tile_recovery = false;
  bool operator==(const VisionAblationConfig&) const = default;
};

// The `visionAblation` argument of the analysis start command: none when it
// is absent or null; a value that cannot be read fails with the router's
// invalid-argument text naming the key and the command.
Result<std::optional<VisionAblationConfig>> read_vision_ablation(const json::ArgReader& args);

// The solid-background finding of one sampled frame.
struct StaticFeatureSample {
  // Seconds from the start of the analysed range.
  double time = 0.0;
  bool has_solid_color_background = false;
  // Present only with a solid background.
  std::optional<Rgb8> solid_background_color;
};

// The sample of a frame measured at `time`.
StaticFeatureSample static_feature_sample(double time, const FrameBorder& border);

// Counters and durations of one analysis run (durations in milliseconds).
struct AnalysisMetrics {
  std::uint64_t decode_duration_ms = 0;
  std::uint64_t inference_duration_ms = 0;
  std::uint64_t analysis_duration_ms = 0;
  std::uint64_t merge_duration_ms = 0;
  std::uint64_t result_chunk_count = 0;
  std::uint64_t drain_duration_ms = 0;
  std::uint64_t face_inference_ms = 0;
  std::uint64_t object_inference_ms = 0;
  std::uint64_t pose_inference_ms = 0;
  std::uint64_t base_face_passes = 0;
  std::uint64_t base_object_passes = 0;
  std::uint64_t base_pose_passes = 0;
  std::uint64_t recovery_face_passes = 0;
  std::uint64_t recovery_object_passes = 0;
  std::uint64_t base_face_inference_ms = 0;
  std::uint64_t recovery_face_inference_ms = 0;
  std::uint64_t base_object_inference_ms = 0;
  std::uint64_t recovery_object_inference_ms = 0;
  std::uint64_t base_pose_inference_ms = 0;
  std::uint64_t face_inference_calls = 0;
  std::uint64_t face_multiframe_inference_calls = 0;
  std::uint64_t face_full_batch_count = 0;
  std::uint64_t face_inference_frames = 0;
  std::uint64_t face_batch_collect_wait_ms = 0;
  std::uint64_t object_preprocess_ms = 0;
  std::uint64_t object_decode_ms = 0;
  std::uint64_t zero_copy_tile_count = 0;
  std::uint64_t zero_copy_tile_bytes_avoided = 0;
  std::uint64_t yolox_fast_decode_skipped_rows = 0;
  std::uint64_t orientation_probe_passes = 0;
  std::uint64_t peak_face_queue_depth = 0;
  std::uint64_t peak_object_queue_depth = 0;
  std::uint64_t encoded_jpeg_bytes = 0;
  std::uint64_t tracker_duration_ms = 0;
  std::uint64_t tracked_subject_count = 0;
  std::uint64_t predicted_subject_count = 0;
  std::uint64_t codec_decode_api_ms = 0;
  std::uint64_t histogram_ms = 0;
  std::uint64_t sample_scale_ms = 0;
  std::uint64_t frame_copy_rotate_ms = 0;
  std::uint64_t border_analysis_ms = 0;
  std::uint64_t queue_wait_ms = 0;
  std::uint64_t face_preprocess_ms = 0;
  std::uint64_t pose_preprocess_ms = 0;
  std::uint64_t decoded_frame_count = 0;
  std::uint64_t histogram_sample_count = 0;
  std::uint64_t decode_thread_count = 0;
  bool fast_decode_enabled = false;
};

// The picture area inside the letterbox bars, as fractions of the frame.
struct ContentRect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 1.0f;
  float height = 1.0f;
};

json::Json to_json(const StaticFeatureSample& sample);
json::Json to_json(const AnalysisMetrics& metrics);
// The fractions are widened exactly to double (0.1f is written as 0.10000000149011612).
json::Json to_json(const ContentRect& rect);

// Adds `staticFeatureSamples` (in sample order), `metrics` and `contentRect`
// to the analysis result object.
void add_analysis_records(json::Json& result, std::span<const StaticFeatureSample> samples,
                          const AnalysisMetrics& metrics, const ContentRect& rect);

}  // namespace hx::video
