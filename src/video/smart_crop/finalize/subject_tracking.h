#pragma once
// The tracking step of finalisation: three trackers (faces, pose subjects,
// subject detections) stepped once per sample, emptied at scene cuts, and
// their boxes turned back into the sample's face, pose and subject records.

#include <cstdint>
#include <vector>

#include "video/smart_crop/plumbing/progress.h"
#include "video/smart_crop/plumbing/spool_lines.h"
#include "video/tracking/bytetrack.h"

namespace hx::video {

// Pose track numbers are reported shifted by this, apart from the others.
inline constexpr std::uint64_t kPoseTrackIdOffset = 1'000'000;

// Pose tracking is skipped when poses are in at least 30 % of the n samples
// while faces are in fewer than 30 %.
bool pose_tracking_runs(std::uint64_t samples, std::uint64_t results_with_poses, std::uint64_t results_with_faces);

// A face keypoint carried from the matched face's box into its tracked box,
// clamped into the frame; an axis of size 1e-6 or less maps to the tracked
// box's edge.
Keypoint map_face_keypoint(const Keypoint& k, const NormalizedBox& source, const NormalizedBox& tracked);

struct TrackedSampleLists {
  std::vector<SpoolFaceDetection> faces;
  std::vector<SpoolPoseSubject> poses;
  std::vector<SampleDetection> subjects;
};

class SubjectTracking {
 public:
  explicit SubjectTracking(bool track_poses) : track_poses_(track_poses) {}

  // One sample: the face line, the object line (its poses) and the object
  // line's detections in sample form. Cannot fail.
  TrackedSampleLists step(const SpoolFaceResult& face_line, const SpoolObjectResult& object_line,
                          const std::vector<SampleDetection>& subjects);

  std::uint64_t tracked_subjects() const { return tracked_subjects_; }
  std::uint64_t predicted_subjects() const { return predicted_subjects_; }

 private:
  bool track_poses_;
  ByteTracker faces_, poses_, objects_;
  std::uint64_t tracked_subjects_ = 0;
  std::uint64_t predicted_subjects_ = 0;
};

}  // namespace hx::video
