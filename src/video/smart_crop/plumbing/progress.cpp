/*
 * Turns an analysis progress record into JSON text and sends it as a message of the native job.
 * The payload is built as a tree, from boxes through samples up to the top object, and becomes
 * text once, just before sending. Track ids, flags and other optional members are left out when
 * unset, while the remaining time is written as null. A failed send comes back as an error value
 * for the caller to act on.
 */
#include "video/smart_crop/plumbing/progress.h"

#include <utility>

#include "video/smart_crop/json_text.h"

namespace hx::video {
namespace {

json::Json widen(float value) { return json::Json(static_cast<double>(value)); }

json::Json box_json(const NormalizedBox& box) {
  return json::Json{
      {"x", widen(box.x)}, {"y", widen(box.y)}, {"width", widen(box.width)}, {"height", widen(box.height)}};
}

// Shared by detections, faces and poses. A left-out key stands for "no track" or "not predicted",
// unlike the spool records, which write null for an absent value.
void put_tracking(json::Json& out, const std::optional<std::uint64_t>& track_id, bool predicted) {
  if (track_id) out["trackId"] = *track_id;
  if (predicted) out["predicted"] = true;
}

}  // namespace

json::Json serialize_face_sample(const FaceSample& sample) {
  json::Json faces = json::Json::array();
  for (const PixelBox& f : sample.faces) {
    faces.push_back(
        json::Json{{"x", widen(f.x)}, {"y", widen(f.y)}, {"width", widen(f.width)}, {"height", widen(f.height)}});
  }
  json::Json out = {
      {"time", sample.time}, {"faces", std::move(faces)}, {"frameW", sample.frame_w}, {"frameH", sample.frame_h}};
  if (sample.scene_cut) out["sceneCut"] = true;
  return out;
}

namespace {

// The four lists are written even when empty, as [], so a reader can rely on their keys; only the
// members set under an if can be missing.
json::Json serialize_subject_sample(const SubjectSample& sample) {
  json::Json detections = json::Json::array();
  for (const SampleDetection& d : sample.detections) {
    json::Json item = {{"box", box_json(d.box)}, {"label", d.label}, {"score", widen(d.score)}};
    put_tracking(item, d.track_id, d.predicted);
    if (d.detector_source) item["detectorSource"] = *d.detector_source;
    detections.push_back(std::move(item));
  }
  json::Json faces = json::Json::array();
  for (const SampleFace& f : sample.autoflip_faces) {
    json::Json keypoints = json::Json::array();
    for (const Keypoint& k : f.keypoints) keypoints.push_back(json::Json{{"x", widen(k.x)}, {"y", widen(k.y)}});
    json::Json item = {{"box", box_json(f.box)}, {"keypoints", std::move(keypoints)}};
    put_tracking(item, f.track_id, f.predicted);
    faces.push_back(std::move(item));
  }
  json::Json poses = json::Json::array();
  for (const SamplePose& p : sample.pose_subjects) {
    json::Json item = {{"box", box_json(p.box)}, {"score", widen(p.score)}};
    put_tracking(item, p.track_id, p.predicted);
    if (p.head_box) item["headBox"] = box_json(*p.head_box);
    if (p.torso_box) item["torsoBox"] = box_json(*p.torso_box);
    poses.push_back(std::move(item));
  }
  json::Json signals = json::Json::array();
  for (const ImportanceSignal& s : sample.importance_signals) {
    signals.push_back(json::Json{{"box", box_json(s.box)}, {"kind", s.kind}, {"confidence", widen(s.confidence)}});
  }
  json::Json out = {{"time", sample.time},
                    {"detections", std::move(detections)},
                    {"autoflipFaces", std::move(faces)},
                    {"poseSubjects", std::move(poses)},
                    {"importanceSignals", std::move(signals)},
                    {"modelId", kAnalysisModelId}};
  if (sample.scene_cut) out["sceneCut"] = true;
  return out;
}

}  // namespace

json::Json analysis_progress_payload(const AnalysisProgress& progress) {
  json::Json out = json::Json::object();
  out["phase"] = progress.phase;
  out["percent"] = progress.percent;
  out["timestampSec"] = progress.timestamp_sec;
  // This key is present in every payload: null says that there is no estimate yet, which a 0 would
  // not.
  out["etaSeconds"] = progress.eta_seconds ? json::Json(*progress.eta_seconds) : json::Json(nullptr);
  // No list and an empty list differ: nullopt leaves the key out, an empty vector writes []. The
  // same holds for the subject samples below.
  if (progress.face_samples) {
    json::Json list = json::Json::array();
    for (const FaceSample& s : *progress.face_samples) list.push_back(serialize_face_sample(s));
    out["faceSamples"] = std::move(list);
  }
  if (progress.subject_samples) {
    json::Json list = json::Json::array();
    for (const SubjectSample& s : *progress.subject_samples) list.push_back(serialize_subject_sample(s));
    out["subjectSamples"] = std::move(list);
  }
  out["queuedDetections"] = progress.queued_detections;
  return out;
}

std::optional<VisionError> dispatch_analysis_progress(const NativeJobContext& context, AnalysisProgress progress) {
  // The payload travels as finished text, its numbers already written by json_text; the message's
  // JSON member stays at its default.
  NativeJobMessage message{NativeJobMessageKind::Progress, json::Json(),
                           json_text(analysis_progress_payload(progress))};
  Status sent = dispatch_native_job_message(context, std::move(message), false);
  // The cause survives only in the text, as the code is the same for every failure.
  if (!sent) return cancelled_error(sent.error().text);
  return std::nullopt;
}

}  // namespace hx::video
