// The tracker over scripted sequences of samples: every state change and
// score threshold, coasting and its suppression, identifiers and labels.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video/tracking/bytetrack.h"

namespace hx::video {
namespace {

// Boxes are left, top, width and height as fractions of the frame, as resting_track's centre
// arithmetic shows. This one spans 0.25 to 0.5 across and 0.25 to 0.75 down.
constexpr TrackBox kBox{0.25f, 0.25f, 0.25f, 0.5f};

// The source starts empty; a test that needs one sets it on the returned value. The index is
// whatever the caller passes, independent of the position in the list given to the tracker.
TrackerDetection det(float score, std::string label = "face", TrackBox box = kBox, std::uint64_t index = 0) {
  return {std::move(label), box, index, std::nullopt, score};
}

// What one emitted track must show. A predicted entry must also come without a detection index,
// which the script loop checks.
struct Out {
  std::uint64_t id;
  bool predicted;
  float score;
};

// One tracker update at time now, in seconds. The expected entries are compared by position, so
// they must stand in the tracker's output order; an empty list means that nothing may be emitted.
struct Step {
  double now;
  std::vector<TrackerDetection> detections;
  std::vector<Out> expected;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

const float kConfirmed = 0.2f * 0.8f + 0.8f * 0.8f;  // smoothed after two hits of 0.8

TEST(ByteTrack, ScriptedSequences) {
  // Coasting and removal times count from the first missed update, not from the last hit. In the
  // 0.9 s script the last hit is at 0.25 and the first miss at 0.5: 1.375 is 0.875 s after the
  // miss and still emits, 1.5 is 1.0 s after and emits nothing, and by 1.75 the track is gone, so
  // the next face gets id 2. An id is used up when a track starts, even if that track is never
  // confirmed or emitted.
  const std::vector<Script> scripts = {
      {"a first detection is held back until a second one confirms it",
       {{0.0, {det(0.8f)}, {}}, {0.25, {det(0.75f)}, {{1, false, 0.2f * 0.75f + 0.8f * 0.8f}}}}},
      {"an unconfirmed track is removed when missed; the next one takes id 2",
       {{0.0, {det(0.8f)}, {}}, {0.25, {}, {}}, {0.5, {det(0.8f)}, {}}, {0.75, {det(0.8f)}, {{2, false, kConfirmed}}}}},
      {"a missed track coasts at half score for 0.9 s and is dropped after 1.2 s",
       {{0.0, {det(0.8f)}, {}},
        {0.25, {det(0.8f)}, {{1, false, kConfirmed}}},
        {0.5, {}, {{1, true, 0.4f}}},
        {1.375, {}, {{1, true, 0.4f}}},
        {1.5, {}, {}},
        {1.75, {}, {}},
        {2.0, {det(0.8f)}, {}},
        {2.25, {det(0.8f)}, {{2, false, kConfirmed}}}}},
      {"a lost track is found again by a high detection within 1.2 s",
       {{0.0, {det(0.8f)}, {}},
        {0.25, {det(0.8f)}, {{1, false, kConfirmed}}},
        {0.5, {}, {{1, true, 0.4f}}},
        {1.625, {det(0.8f)}, {{1, false, kConfirmed}}}}},
      {"a low detection keeps a tracked track alive",
       {{0.0, {det(0.8f)}, {}},
        {0.25, {det(0.8f)}, {{1, false, kConfirmed}}},
        {0.5, {det(0.3f)}, {{1, false, 0.2f * 0.3f + 0.8f * kConfirmed}}}}},
      {"a low detection neither confirms a new track nor revives a lost one",
       {{0.0, {det(0.8f)}, {}},
        {0.25, {det(0.3f)}, {}},
        {0.5, {det(0.8f)}, {}},
        {0.75, {det(0.8f)}, {{2, false, kConfirmed}}},
        {1.0, {}, {{2, true, 0.4f}}},
        {1.25, {det(0.3f)}, {{2, true, 0.4f}}}}},
      {"0.6 is high: it confirms a new track",
       {{0.0, {det(0.8f)}, {}}, {0.25, {det(0.6f)}, {{1, false, 0.2f * 0.6f + 0.8f * 0.8f}}}}},
      {"0.59 is low: it cannot confirm a new track", {{0.0, {det(0.8f)}, {}}, {0.25, {det(0.59f)}, {}}}},
      {"0.1 is low: it keeps a tracked track",
       {{0.0, {det(0.8f)}, {}},
        {0.25, {det(0.8f)}, {{1, false, kConfirmed}}},
        {0.5, {det(0.1f)}, {{1, false, 0.2f * 0.1f + 0.8f * kConfirmed}}}}},
      {"0.09 takes no part",
       {{0.0, {det(0.8f)}, {}}, {0.25, {det(0.8f)}, {{1, false, kConfirmed}}}, {0.5, {det(0.09f)}, {{1, true, 0.4f}}}}},
      {"0.65 cannot start a track, 0.7 can",
       {{0.0, {det(0.65f)}, {}}, {0.25, {det(0.7f)}, {}}, {0.5, {det(0.7f)}, {{1, false, 0.7f}}}}},
      {"a detection of another label never matches, whatever the overlap",
       {{0.0, {det(0.8f)}, {}},
        {0.25, {det(0.8f)}, {{1, false, kConfirmed}}},
        {0.5, {det(0.9f, "person")}, {{1, true, 0.4f}}},
        // The person's fresh box now hides the face's coasting box.
        {0.75, {det(0.9f, "person")}, {{2, false, 0.9f}}}}},
      {"a not-a-number score takes no part", {{0.0, {det(0.8f)}, {}}, {0.25, {det(NAN)}, {}}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // A fresh tracker per script makes ids start at 1 again.
    ByteTracker tracker;
    for (std::size_t s = 0; s < script.steps.size(); ++s) {
      const Step& step = script.steps[s];
      SCOPED_TRACE("step " + std::to_string(s));
      const auto got = bytetrack_update(tracker, step.now, step.detections);
      // This has to stop the test on a mismatch, because the loop below uses positions in got to
      // index expected.
      ASSERT_EQ(got.size(), step.expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].track_id, step.expected[i].id);
        EXPECT_EQ(got[i].predicted, step.expected[i].predicted);
        EXPECT_NEAR(got[i].score, step.expected[i].score, 1e-6);
        EXPECT_EQ(got[i].detection_index.has_value(), !step.expected[i].predicted);
        // Written as a positive range test, so a not-a-number coordinate fails as well.
        for (float v : got[i].box) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
      }
    }
  }
}

TEST(ByteTrack, ConfirmedBoxFollowsTheDetectionAndCarriesItsData) {
  ByteTracker tracker;
  auto first = det(0.9f, "person", kBox, 3);
  first.source = "yolox";
  // The 0.2 detection comes first in the list but is too weak to start a track, so only the 0.9
  // one does.
  bytetrack_update(tracker, 0.0, {det(0.2f, "person", kBox, 0), first});
  auto second = det(0.9f, "person", kBox, 5);
  second.source = "pose";
  const auto out = bytetrack_update(tracker, 0.2, {second});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].label, "person");
  // The index is the caller's 5, not position 0 in the list, and both it and the source come from
  // the latest detection, not from the one that started the track.
  EXPECT_EQ(out[0].detection_index, 5u);
  EXPECT_EQ(out[0].source, "pose");
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[0].box[i], kBox[i], 1e-5);
}

TEST(ByteTrack, IdsCountOnWhenTheOwnerEmptiesTheList) {
  ByteTracker tracker;
  const TrackBox left{0.0f, 0.0f, 0.2f, 0.2f}, right{0.6f, 0.6f, 0.2f, 0.2f};
  bytetrack_update(tracker, 0.0, {det(0.8f, "face", left), det(0.8f, "face", right)});
  // The detections arrive in swapped order, yet the left box keeps id 1 because its track was
  // started first.
  auto out = bytetrack_update(tracker, 0.2, {det(0.8f, "face", right), det(0.8f, "face", left)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].track_id, 1u);  // list order: older tracks first
  EXPECT_EQ(out[0].detection_index, 0u);
  EXPECT_EQ(out[1].track_id, 2u);
  // Clearing the list leaves the id counter alone: ids 1 and 2 are spent, so the same left box
  // comes back as 3.
  tracker.tracks.clear();
  bytetrack_update(tracker, 0.4, {det(0.8f, "face", left)});
  out = bytetrack_update(tracker, 0.6, {det(0.8f, "face", left)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 3u);
}

// A confirmed track at rest with the given box.
Track resting_track(std::string label, TrackBox b, std::uint64_t id, double time) {
  Track t;
  t.label = std::move(label);
  t.track_id = id;
  // The state is centre x, centre y, width over height, height, then four rates of change, all
  // zero here. A box {0.2, 0.2, 0.2, 0.2} becomes 0.3, 0.3, 1, 0.2. The height must not be zero,
  // since it divides.
  t.mean = {b[0] + b[2] / 2, b[1] + b[3] / 2, b[2] / b[3], b[3], 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) t.covariance[i * 8 + i] = 0.001f;
  t.last_time = time;
  t.score = t.smoothed_score = 0.8f;
  // Two hits and the Tracked state skip the confirmation step, so the track can be emitted from
  // the first update on.
  t.hits = 2;
  t.state = TrackState::Tracked;
  return t;
}

TEST(ByteTrack, CoastingBoxIsSuppressedFromHalfOverlapWithAFreshBox) {
  const TrackBox fresh{0.0f, 0.0f, 0.5f, 0.5f};
  struct Case {
    float coasting_height;
    bool emitted;
  } cases[] = {{0.25f, false}, {0.245f, true}};  // IoU 0.5 and 0.49
  for (const Case& c : cases) {
    ByteTracker tracker;
    tracker.tracks.push_back(resting_track("face", fresh, 1, 0.0));
    // The differing label keeps the face detection from matching this track, and shows that
    // suppression works across labels.
    Track coasting = resting_track("other", {0.0f, 0.0f, 0.5f, c.coasting_height}, 2, 0.0);
    coasting.state = TrackState::Lost;
    coasting.lost_since = 0.0;
    tracker.tracks.push_back(coasting);
    // The tracks were added by hand with ids 1 and 2, so the counter is moved past them.
    tracker.next_id = 3;
    const auto out = bytetrack_update(tracker, 0.2, {det(0.9f, "face", fresh)});
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0].track_id, 1u);
    // Both boxes share the left, top and width, so the overlap is the ratio of heights: 0.25 / 0.5
    // is exactly 0.5 and hides the box, 0.245 / 0.5 is 0.49 and does not.
    EXPECT_EQ(out.size() == 2, c.emitted) << c.coasting_height;
  }
}

// One unit is 0.2 s, and the step is held between 0.5 and 3 units. A zero or backward gap still
// moves the box by half a unit, to 0.205, and a 10 s gap moves it only to 0.23. The track is
// emitted even after 10 s because it only becomes lost in this update.
TEST(ByteTrack, MotionIsScaledByTheClampedTimeStep) {
  struct Case {
    double gap;
    float units;
  } cases[] = {{0.2, 1.0f}, {0.0, 0.5f}, {-1.0, 0.5f}, {0.4, 2.0f}, {10.0, 3.0f}};
  for (const Case& c : cases) {
    ByteTracker tracker;
    Track t = resting_track("face", {0.2f, 0.2f, 0.2f, 0.2f}, 1, 5.0);
    t.mean[4] = 0.01f;  // centre x moves 0.01 per 0.2 s
    tracker.tracks.push_back(t);
    const auto out = bytetrack_update(tracker, 5.0 + c.gap, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].predicted);
    EXPECT_NEAR(out[0].box[0], 0.2f + 0.01f * c.units, 1e-6) << c.gap;
  }
}

TEST(ByteTrack, ZeroHeightIsFloored) {
  ByteTracker tracker;
  bytetrack_update(tracker, 0.0, {det(0.9f, "face", {0.1f, 0.1f, 0.02f, 0.0f})});
  ASSERT_EQ(tracker.tracks.size(), 1u);
  // The floor also keeps the width-to-height ratio finite: 0.02 / 0.0001 is 200.
  EXPECT_FLOAT_EQ(tracker.tracks[0].mean[3], 0.0001f);
  EXPECT_FLOAT_EQ(tracker.tracks[0].mean[2], 0.02f / 0.0001f);
  EXPECT_EQ(tracker.tracks[0].state, TrackState::New);
}

TEST(ByteTrack, MatchPrefersTheLowerTotalCostAndLeavesTheLoser) {
  std::vector<Track> tracks{resting_track("face", {0.0f, 0.0f, 0.4f, 0.4f}, 1, 0),
                            resting_track("face", {0.05f, 0.0f, 0.4f, 0.4f}, 2, 0),
                            resting_track("face", {0.0f, 0.0f, 0.4f, 0.4f}, 3, 0)};
  const std::vector<TrackerDetection> dets{det(0.9f, "face", {0.05f, 0.0f, 0.4f, 0.4f}),
                                           det(0.9f, "hand", {0.0f, 0.0f, 0.4f, 0.4f})};
  auto pairs = bytetrack_match(tracks, {0, 1, 2}, dets, {0, 1}, 0.9f);
  ASSERT_EQ(pairs.size(), 1u);
  // A pair holds the track first, then the detection. Track 1 coincides with the face detection
  // while tracks 0 and 3's boxes overlap it by about 0.78 (0.35 / 0.45), so it wins. The hand
  // detection fits two tracks exactly but stays unpaired because of its label.
  EXPECT_EQ(pairs[0], (std::pair<std::size_t, std::size_t>{1, 0}));
  // Equal costs: the same pair every time.
  pairs = bytetrack_match(tracks, {0, 2}, dets, {0}, 0.9f);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bytetrack_match(tracks, {0, 2}, dets, {0}, 0.9f), pairs);
  EXPECT_TRUE(bytetrack_match(tracks, {}, dets, {0}, 0.9f).empty());
  // Above the limit nothing pairs.
  EXPECT_TRUE(bytetrack_match(tracks, {0}, {det(0.9f, "face", {0.6f, 0.6f, 0.3f, 0.3f})}, {0}, 0.5f).empty());
}

TEST(ByteTrack, KalmanProductIsThePlainSum) {
  Mat8 a{}, b{};
  for (int i = 0; i < 64; ++i) {
    // Whole numbers from -3 to 3 times halves up to 2 give sums that a float holds exactly, so the
    // exact comparison below passes whatever order the product adds its terms in.
    a[i] = static_cast<float>(i % 7) - 3.0f;
    b[i] = static_cast<float>(i % 5) * 0.5f;
  }
  const Mat8 c = kalman_mul8(a, b);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      float sum = 0;
      for (int k = 0; k < 8; ++k) sum += a[i * 8 + k] * b[k * 8 + j];
      EXPECT_EQ(c[i * 8 + j], sum);
    }
}

}  // namespace
}  // namespace hx::video
