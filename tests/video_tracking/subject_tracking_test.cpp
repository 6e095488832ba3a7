// Finalisation's tracking step: what each tracker is fed and how its boxes
// come back as the sample's faces, poses and subjects.
#include <gtest/gtest.h>

#include "video/smart_crop/finalize/subject_tracking.h"

namespace hx::video {
namespace {

// Spans x 0.4 to 0.6 and y 0.2 to 0.5, so the keypoint (0.5, 0.35) used below is its centre.
const NormalizedBox kFace{0.4f, 0.2f, 0.2f, 0.3f};

SpoolFaceResult face_line(double time, std::vector<SpoolFaceDetection> faces, bool cut = false) {
  SpoolFaceResult r;
  r.time = time;
  r.faces = std::move(faces);
  r.scene_cut = cut;
  return r;
}

SpoolObjectResult object_line(double time, std::vector<SpoolPoseSubject> poses = {}) {
  SpoolObjectResult r;
  r.time = time;
  r.poses = std::move(poses);
  return r;
}

SpoolFaceDetection face(NormalizedBox box, std::vector<Keypoint> keypoints = {}) {
  return {box, std::move(keypoints), std::nullopt, std::nullopt, 0.9f};
}

// The head and torso boxes are fixed and lie inside the default box; passing another box does not
// move them.
SpoolPoseSubject pose(bool trackable, NormalizedBox box = {0.1f, 0.1f, 0.4f, 0.8f}) {
  SpoolPoseSubject p;
  p.box = box;
  p.score = 0.9f;
  p.trackable = trackable;
  p.head_box = NormalizedBox{0.2f, 0.1f, 0.2f, 0.2f};
  p.torso_box = NormalizedBox{0.15f, 0.3f, 0.3f, 0.3f};
  return p;
}

TEST(SubjectTracking, PoseSwitch) {
  struct Case {
    std::uint64_t n, poses, faces;
    bool runs;
  } cases[] = {{100, 40, 20, false}, {100, 40, 30, true}, {100, 30, 0, false}, {100, 29, 0, true}, {0, 0, 0, true}};
  for (const Case& c : cases)
    EXPECT_EQ(pose_tracking_runs(c.n, c.poses, c.faces), c.runs) << c.n << " " << c.poses << " " << c.faces;
}

TEST(SubjectTracking, FacesKeepTheirScoreAndMappedKeypointsAndCoastWithout) {
  SubjectTracking tracking(true);
  const std::vector<Keypoint> kp{{0.5f, 0.35f}, {0.3f, 0.1f}};  // the second outside the box
  // The result of the first step is dropped; the checks begin with the second sample, when the
  // track has been seen twice.
  tracking.step(face_line(0.0, {face(kFace, kp)}), object_line(0.0), {});
  auto lists = tracking.step(face_line(0.2, {face(kFace, kp)}), object_line(0.2), {});
  ASSERT_EQ(lists.faces.size(), 1u);
  const auto& f = lists.faces[0];
  EXPECT_EQ(f.track_id, 1u);
  EXPECT_EQ(f.predicted, std::nullopt);
  EXPECT_FLOAT_EQ(f.score, 0.9f);
  ASSERT_EQ(f.keypoints.size(), 2u);
  EXPECT_NEAR(f.keypoints[0].x, 0.5f, 1e-4);
  EXPECT_NEAR(f.keypoints[0].y, 0.35f, 1e-4);
  // The source keypoint lies half a box width left of its box, (0.3 - 0.4) / 0.2 = -0.5, and the
  // mapping keeps that offset, not pulling the point to the edge.
  EXPECT_LT(f.keypoints[1].x, f.box.x);  // outside the source box, outside the tracked one

  lists = tracking.step(face_line(0.4, {}), object_line(0.4), {});  // a sample without faces
  ASSERT_EQ(lists.faces.size(), 1u);
  EXPECT_EQ(lists.faces[0].predicted, true);
  EXPECT_TRUE(lists.faces[0].keypoints.empty());
  EXPECT_FLOAT_EQ(lists.faces[0].score, 0.45f);  // half the latest score
}

// A keypoint's offset from the source box, as a fraction of that box's size, is applied to the
// tracked box. In the first row x is 0.5 + 0.2 / 0.4 * 0.2 = 0.6. A side too small to divide by
// gives the tracked box's origin on that axis alone. Results are clamped to 0..1 of the frame, not
// to the box: the fourth row reaches x = -1.5 and y = 2.5 before clamping, while the last keeps
// 0.45.
TEST(SubjectTracking, KeypointMapping) {
  const NormalizedBox tracked{0.5f, 0.5f, 0.2f, 0.4f};
  struct Case {
    NormalizedBox source;
    Keypoint k, want;
  } cases[] = {
      {{0.0f, 0.0f, 0.4f, 0.4f}, {0.2f, 0.1f}, {0.6f, 0.6f}},    // inside
      {{0.4f, 0.2f, 0.0f, 0.2f}, {0.4f, 0.3f}, {0.5f, 0.7f}},    // width 0: x is the tracked x
      {{0.4f, 0.2f, 1e-6f, 1e-6f}, {0.9f, 0.9f}, {0.5f, 0.5f}},  // both degenerate
      {{0.0f, 0.0f, 0.1f, 0.1f}, {-1.0f, 0.5f}, {0.0f, 1.0f}},   // far outside: clamped
      {{0.0f, 0.0f, 0.4f, 0.4f}, {-0.1f, 0.0f}, {0.45f, 0.5f}},  // outside the source, outside the box
  };
  for (const Case& c : cases) {
    const Keypoint got = map_face_keypoint(c.k, c.source, tracked);
    EXPECT_NEAR(got.x, c.want.x, 1e-6) << c.k.x << "," << c.k.y;
    EXPECT_NEAR(got.y, c.want.y, 1e-6) << c.k.x << "," << c.k.y;
  }
}

TEST(SubjectTracking, OnlyTrackablePosesAreFedAndComeBackShifted) {
  SubjectTracking tracking(true);
  // The trackable pose stands second, so its index among the poses fed to the tracker differs from
  // its index in the sample. Mixing up the two would bring back the wrong pose.
  const std::vector<SpoolPoseSubject> poses{pose(false, {0.6f, 0.1f, 0.3f, 0.8f}), pose(true)};
  tracking.step(face_line(0.0, {}), object_line(0.0, poses), {});
  auto lists = tracking.step(face_line(0.2, {}), object_line(0.2, poses), {});
  ASSERT_EQ(lists.poses.size(), 1u);  // the untrackable pose is gone
  // Pose track numbers start at 1'000'001 while face track numbers start at 1.
  EXPECT_EQ(lists.poses[0].track_id, 1'000'001u);
  EXPECT_TRUE(lists.poses[0].trackable);
  ASSERT_TRUE(lists.poses[0].torso_box);
  // The pose stands still over both samples, so shifting the torso box along with the track must
  // leave it where it was.
  EXPECT_NEAR(lists.poses[0].torso_box->x, 0.15f, 1e-4);

  lists = tracking.step(face_line(0.4, {}), object_line(0.4), {});
  ASSERT_EQ(lists.poses.size(), 1u);
  const auto& t = lists.poses[0].box;
  EXPECT_EQ(lists.poses[0].predicted, true);
  EXPECT_FALSE(lists.poses[0].torso_box);
  ASSERT_TRUE(lists.poses[0].head_box);
  // While coasting there is no detected head box, so one is sized from the tracked body box. For a
  // box still 0.4 by 0.8 that is 0.24 by 0.36, unlike the detected 0.2 by 0.2.
  EXPECT_FLOAT_EQ(lists.poses[0].head_box->width, 0.6f * t.width);
  EXPECT_FLOAT_EQ(lists.poses[0].head_box->height, 0.45f * t.height);

  SubjectTracking skipped(false);
  lists = skipped.step(face_line(0.0, {}), object_line(0.0, poses), {});
  // With pose tracking off, even the first step returns the poses, and the untrackable one is
  // kept.
  EXPECT_EQ(lists.poses, poses);  // as read
}

TEST(SubjectTracking, SubjectsAreCountedAndScenesCutTheTracks) {
  SubjectTracking tracking(true);
  SampleDetection person;
  person.box = {0.1f, 0.1f, 0.3f, 0.6f};
  person.label = "person";
  person.score = 0.9f;
  person.detector_source = "yolox";
  for (int i = 0; i < 10; ++i) tracking.step(face_line(0.2 * i, {face(kFace)}), object_line(0.2 * i), {person});
  // Ten samples count nine subjects: one of the steps, although it was fed the person, adds
  // nothing to the total.
  EXPECT_EQ(tracking.tracked_subjects(), 9u);
  auto lists = tracking.step(face_line(2.0, {}), object_line(2.0), {});
  ASSERT_EQ(lists.subjects.size(), 1u);
  EXPECT_TRUE(lists.subjects[0].predicted);
  EXPECT_EQ(lists.subjects[0].detector_source, "yolox");
  EXPECT_EQ(lists.subjects[0].label, "person");
  // A predicted subject counts in both totals, so the tracked count includes the coasting one.
  EXPECT_EQ(tracking.tracked_subjects(), 10u);
  EXPECT_EQ(tracking.predicted_subjects(), 1u);

  // The cut is flagged on the face line, yet it must restart the subject tracks as well. Face and
  // person stand where they stood before, so without the cut they would be expected to continue
  // track 1.
  tracking.step(face_line(2.2, {face(kFace)}, true), object_line(2.2), {person});
  lists = tracking.step(face_line(2.4, {face(kFace)}), object_line(2.4), {person});
  ASSERT_EQ(lists.faces.size(), 1u);
  EXPECT_EQ(lists.faces[0].track_id, 2u);  // the cut emptied the list; numbers go on
  ASSERT_EQ(lists.subjects.size(), 1u);
  EXPECT_EQ(lists.subjects[0].track_id, 2u);
}

}  // namespace
}  // namespace hx::video
