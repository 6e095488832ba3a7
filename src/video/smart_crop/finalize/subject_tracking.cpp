/*
 * Steps the trackers over one sample and rebuilds its records from the boxes they return. Each
 * detection goes in with its position in the source list, and that index on a returned face or
 * pose box leads back to the source, whose keypoints or part boxes are remapped onto the tracked
 * box. Tracks persist between calls, so samples must be stepped in time order, and a scene cut
 * empties them before any update.
 */
#include "video/smart_crop/finalize/subject_tracking.h"

#include <algorithm>
#include <string_view>

namespace hx::video {
namespace {

constexpr float kDegenerate = 1e-6f;

TrackBox to_track(const NormalizedBox& b) { return {b.x, b.y, b.width, b.height}; }
NormalizedBox from_track(const TrackBox& b) { return {b[0], b[1], b[2], b[3]}; }

// Above the threshold, NaN included.
bool wide(float size) { return !(size <= kDegenerate); }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Divides by the source size, so step calls it only when both sides exceed kDegenerate. A part at
// x 0.3, width 0.1, in a source at x 0.2, width 0.4, carried to a track at x 0.5, width 0.2, lands
// at x 0.55 with width 0.05.
NormalizedBox map_part_box(const NormalizedBox& b, const NormalizedBox& s, const NormalizedBox& t) {
  return {clamp01((b.x - s.x) / s.width * t.width + t.x), clamp01((b.y - s.y) / s.height * t.height + t.y),
          clamp01(b.width / s.width * t.width), clamp01(b.height / s.height * t.height)};
}

// The returned views point at literals, not into the argument, so they stay valid after the
// detection's string is gone. Other spellings give no source.
std::optional<std::string_view> static_source(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  if (*source == "yolox") return std::string_view("yolox");
  if (*source == "pose") return std::string_view("pose");
  return std::nullopt;
}

// False becomes an absent value, which readers using value_or(false) treat the same.
std::optional<bool> flag(bool predicted) { return predicted ? std::optional<bool>(true) : std::nullopt; }

}  // namespace

Keypoint map_face_keypoint(const Keypoint& k, const NormalizedBox& s, const NormalizedBox& t) {
  return {wide(s.width) ? clamp01((k.x - s.x) / s.width * t.width + t.x) : t.x,
          wide(s.height) ? clamp01((k.y - s.y) / s.height * t.height + t.y) : t.y};
}

bool pose_tracking_runs(std::uint64_t samples, std::uint64_t results_with_poses, std::uint64_t results_with_faces) {
  // Shares are compared in whole numbers: of 10 samples, poses in 3 and faces in 2 give 30 >= 30
  // and 20 < 30, so tracking is skipped. Zero samples do not skip it.
  const bool skip = samples > 0 && results_with_poses * 10 >= 3 * samples && results_with_faces * 10 < 3 * samples;
  return !skip;
}

TrackedSampleLists SubjectTracking::step(const SpoolFaceResult& face_line, const SpoolObjectResult& object_line,
                                         const std::vector<SampleDetection>& subjects) {
  if (face_line.scene_cut) {
    faces_.tracks.clear();
    poses_.tracks.clear();
    objects_.tracks.clear();
  }
  TrackedSampleLists out;

  std::vector<TrackerDetection> inputs;
  for (std::size_t i = 0; i < face_line.faces.size(); ++i)
    inputs.push_back({"face", to_track(face_line.faces[i].box), i, std::nullopt, face_line.faces[i].score});
  for (const TrackedBox& b : bytetrack_update(faces_, face_line.time, inputs)) {
    SpoolFaceDetection face;
    face.track_id = b.track_id;
    face.box = from_track(b.box);
    face.predicted = flag(b.predicted);
    // Only a box with a valid index gets keypoints; the others keep the tracker's score and an
    // empty list.
    if (b.detection_index && *b.detection_index < face_line.faces.size()) {
      const SpoolFaceDetection& source = face_line.faces[*b.detection_index];
      face.score = source.score;
      for (const Keypoint& k : source.keypoints) face.keypoints.push_back(map_face_keypoint(k, source.box, face.box));
    } else {
      face.score = b.score;
    }
    out.faces.push_back(std::move(face));
  }

  if (!track_poses_) {
    // Passed through as read, untrackable poses included, with their own track ids and no offset.
    out.poses = object_line.poses;
  } else {
    inputs.clear();
    for (std::size_t i = 0; i < object_line.poses.size(); ++i) {
      const SpoolPoseSubject& p = object_line.poses[i];
      // The index is the position in object_line.poses, not in inputs, so leaving out a pose does
      // not shift the lookup below.
      if (p.trackable) inputs.push_back({"pose-person", to_track(p.box), i, std::nullopt, p.score});
    }
    for (const TrackedBox& b : bytetrack_update(poses_, object_line.time, inputs)) {
      SpoolPoseSubject pose;
      pose.track_id = b.track_id + kPoseTrackIdOffset;
      pose.box = from_track(b.box);
      pose.score = b.score;
      pose.trackable = true;
      const NormalizedBox& t = pose.box;
      if (b.detection_index && *b.detection_index < object_line.poses.size()) {
        const SpoolPoseSubject& source = object_line.poses[*b.detection_index];
        pose.predicted = flag(b.predicted);
        const bool mappable = source.box.width > kDegenerate && source.box.height > kDegenerate;
        if (mappable && source.torso_box) pose.torso_box = map_part_box(*source.torso_box, source.box, t);
        if (mappable && source.head_box) pose.head_box = map_part_box(*source.head_box, source.box, t);
      } else {
        pose.predicted = true;
        // With no source pose to remap, the head box is estimated from the body box: a track at x
        // 0.1, width 0.5, gets a head at x 0.2, width 0.3.
        pose.head_box = NormalizedBox{t.x + 0.2f * t.width, t.y + 0.2f * t.height, 0.6f * t.width, 0.45f * t.height};
      }
      out.poses.push_back(std::move(pose));
    }
  }

  inputs.clear();
  for (std::size_t i = 0; i < subjects.size(); ++i)
    inputs.push_back({subjects[i].label, to_track(subjects[i].box), i, static_source(subjects[i].detector_source),
                      subjects[i].score});
  for (const TrackedBox& b : bytetrack_update(objects_, object_line.time, inputs)) {
    SampleDetection d;
    d.track_id = b.track_id;
    d.label = b.label;
    d.box = from_track(b.box);
    if (b.source) d.detector_source = std::string(*b.source);
    d.score = b.score;
    d.predicted = b.predicted;
    if (b.predicted) ++predicted_subjects_;
    out.subjects.push_back(std::move(d));
  }
  // Counts boxes per sample, not distinct tracks: one subject returned in 10 samples adds 10.
  tracked_subjects_ += out.subjects.size();
  return out;
}

}  // namespace hx::video
