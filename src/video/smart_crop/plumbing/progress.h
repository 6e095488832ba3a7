#pragma once
// The progress payload of an analysis job and the per-sample records it
// streams to the page. Payloads are JSON values (members in ascending order of
// their names); every floating value is widened to 64 bits and written by the
// analysis's number rule (a 32-bit 0.1 reads 0.10000000149011612), null when
// it is not finite.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "video/jobs/registry.h"
#include "video/smart_crop/detector_source.h"
#include "video/smart_crop/vision_error.h"

namespace hx::video {

// The model version tag of every subject sample.
inline constexpr std::string_view kAnalysisModelId = "trovel-vision-v5-yolox-s-scrfd10g-tiled";

// A face box in pixels of the displayed frame.
struct PixelBox {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

struct FaceSample {
  double time = 0.0;
  std::vector<PixelBox> faces;
  std::uint32_t frame_w = 0;
  std::uint32_t frame_h = 0;
  bool scene_cut = false;  // written only when true
};

struct SampleDetection {
  NormalizedBox box;
  std::string label;
  float score = 0.0f;
  std::optional<std::uint64_t> track_id;
  bool predicted = false;  // written only when true
  // "yolox" or "pose"
  std::optional<std::string> detector_source;
};

struct SampleFace {
  NormalizedBox box;
  std::vector<Keypoint> keypoints;
  std::optional<std::uint64_t> track_id;
  bool predicted = false;
};

struct SamplePose {
  NormalizedBox box;
  float score = 0.0f;
  std::optional<std::uint64_t> track_id;
  bool predicted = false;
  std::optional<NormalizedBox> head_box;
  std::optional<NormalizedBox> torso_box;
};

struct ImportanceSignal {
  NormalizedBox box;
  std::string kind;
  float confidence = 0.0f;
};

struct SubjectSample {
  double time = 0.0;
  std::vector<SampleDetection> detections;
  std::vector<SampleFace> autoflip_faces;
  std::vector<SamplePose> pose_subjects;
  std::vector<ImportanceSignal> importance_signals;
  bool scene_cut = false;
};

struct AnalysisProgress {
  // "initializing", "decoding", "draining", "inferencing" or "complete"
  std::string phase;
  std::uint32_t percent = 0;
  double timestamp_sec = 0.0;
  std::optional<double> eta_seconds;
  std::optional<std::vector<FaceSample>> face_samples;
  std::optional<std::vector<SubjectSample>> subject_samples;
  std::uint64_t queued_detections = 0;
};

json::Json serialize_face_sample(const FaceSample& sample);
json::Json analysis_progress_payload(const AnalysisProgress& progress);

// Sends one progress message (never forced). Every failure (a cancelled job,
// a refused script) comes back as code "cancelled", not fatal, with the
// failure's text.
std::optional<VisionError> dispatch_analysis_progress(const NativeJobContext& context, AnalysisProgress progress);

}  // namespace hx::video
