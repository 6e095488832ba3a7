// The spool line records: exact text, round trips and the reader's refusals.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "video/smart_crop/plumbing/spool_lines.h"

namespace hx::video {
namespace {

// Shared by three tests. One face leaves its optional fields empty and the other fills them, so
// null and present values both reach the text. Changing a value here also changes the literal
// expected in FaceLineText.
SpoolFaceResult face_result() {
  SpoolFaceResult r;
  r.index = 3;
  // Equals 3 * 0.2 in double arithmetic. A writer that rounded to 0.6 would lose the last bit and
  // the round trip would not give the same number back.
  r.time = 0.6000000000000001;
  r.faces.push_back({{0.1f, 0.2f, 0.25f, 0.5f}, {{0.5f, 0.5f}}, std::nullopt, std::nullopt, 1.0f});
  // Track 0 must stay distinct from no track, and a NaN score has no JSON number, so it is written
  // as null.
  r.faces.push_back({{0, 0, 1, 1}, {}, 0, true, std::numeric_limits<float>::quiet_NaN()});
  r.display_width = 1080;
  r.display_height = 1920;
  r.face_bucket = true;
  r.device = VisionDevice::DirectXHighPerformance;
  r.duration_ms = 12;
  r.recovery_passes = 2;
  return r;
}

// Here detections and poses mix set and unset optionals, and the two devices and two durations
// differ from each other, so swapped fields would show in the text.
SpoolObjectResult object_result() {
  SpoolObjectResult r;
  r.index = 0;
  // Small enough that the shortest text uses an exponent, 1e-7. The label below holds quotes and a
  // tab, which JSON must escape.
  r.time = 1e-7;
  r.detections.push_back({{0.5f, 0.25f, 0.125f, 0.5f}, "say \"hi\"\tnow", 0.75f, 4, false, DetectorSource::YoloX});
  r.detections.push_back({{0, 0, 0, 0}, "person", 0.5f, std::nullopt, std::nullopt, std::nullopt});
  r.poses.push_back(
      {{0, 0, 1, 1}, 0.9f, std::nullopt, std::nullopt, NormalizedBox{0.25f, 0, 0.5f, 0.25f}, std::nullopt, true});
  // Written as a two-element array, box then number, not as an object with named keys.
  r.motion_signal = MotionSignal{{0.5f, 0.25f, 0.125f, 0.5f}, 0.75f};
  r.device = VisionDevice::Cpu;
  r.pose_device = VisionDevice::DirectXHighPerformance;
  r.duration_ms = 1;
  r.pose_duration_ms = 2;
  r.recovery_passes = 0;
  return r;
}

// Comparing the whole line fixes the key order, the key spelling, null for absent optionals and
// the shortest digits for floats: 0.1f gives 0.1, not the longer decimal of its double value.
TEST(SpoolRecords, FaceLineText) {
  EXPECT_EQ(face_record_text(face_result()),
            R"({"index":3,"time":0.6000000000000001,"faces":[{"box":{"x":0.1,"y":0.2,"width":0.25,"height":0.5},)"
            R"("keypoints":[{"x":0.5,"y":0.5}],"trackId":null,"predicted":null,"score":1.0},)"
            R"({"box":{"x":0.0,"y":0.0,"width":1.0,"height":1.0},"keypoints":[],"trackId":0,"predicted":true,)"
            R"("score":null}],"displayWidth":1080,"displayHeight":1920,"faceBucket":true,"sceneCut":false,)"
            R"("device":"directx-high-performance","durationMs":12,"recoveryPasses":2})");
}

TEST(SpoolRecords, ObjectLineText) {
  EXPECT_EQ(
      object_record_text(object_result()),
      R"({"index":0,"time":1e-7,"detections":[{"box":{"x":0.5,"y":0.25,"width":0.125,"height":0.5},)"
      R"("label":"say \"hi\"\tnow","score":0.75,"trackId":4,"predicted":false,"detectorSource":"yoloX"},)"
      R"({"box":{"x":0.0,"y":0.0,"width":0.0,"height":0.0},"label":"person","score":0.5,"trackId":null,)"
      R"("predicted":null,"detectorSource":null}],"poses":[{"box":{"x":0.0,"y":0.0,"width":1.0,"height":1.0},)"
      R"("score":0.9,"trackId":null,"predicted":null,"headBox":{"x":0.25,"y":0.0,"width":0.5,"height":0.25},)"
      R"("torsoBox":null,"trackable":true}],"motionSignal":[{"x":0.5,"y":0.25,"width":0.125,"height":0.5},0.75],)"
      R"("device":"cpu","poseDevice":"directx-high-performance","durationMs":1,"poseDurationMs":2,"recoveryPasses":0})");
  // A record left at its defaults writes empty lists as [], the missing motion signal as null and
  // both devices as cpu. The time of 1e16 covers the large exponent form, which carries a plus
  // sign.
  SpoolObjectResult empty;
  empty.time = 1e16;
  EXPECT_EQ(object_record_text(empty),
            R"({"index":0,"time":1e+16,"detections":[],"poses":[],"motionSignal":null,"device":"cpu",)"
            R"("poseDevice":"cpu","durationMs":0,"poseDurationMs":0,"recoveryPasses":0})");
}

TEST(SpoolRecords, RoundTrip) {
  SpoolFaceResult face = face_result();
  face.faces[1].score = 0.3f;  // NaN would not read back
  auto read_face = parse_face_line(face_record_text(face));
  ASSERT_TRUE(read_face) << read_face.error().text;
  EXPECT_EQ(*read_face, face);
  auto read_object = parse_object_line(object_record_text(object_result()));
  ASSERT_TRUE(read_object) << read_object.error().text;
  EXPECT_EQ(*read_object, object_result());
}

// Covers what the reader tolerates, so lines need not match the writer's exact layout.
TEST(SpoolRecords, ReaderAcceptsOrderSpacingUnknownKeysAndAbsentOptionals) {
  // The keys are shuffled, spaces surround the object, time and score are whole numbers, and the
  // nested value of the unknown key has to be skipped as a unit. The motion signal, predicted and
  // detectorSource are left out entirely and must read as empty.
  const std::string line =
      R"(  {"recoveryPasses":0,"debug":[1,{"a":2}],"index":1,"time":2,"detections":[{"label":"x","score":1,)"
      R"("box":{"height":1,"width":1,"y":0,"x":0},"trackId":0}],"poses":[],"device":"cpu","poseDevice":"cpu",)"
      R"("durationMs":5,"poseDurationMs":6} )";
  auto r = parse_object_line(line);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->time, 2.0);
  EXPECT_FALSE(r->motion_signal);
  ASSERT_EQ(r->detections.size(), 1u);
  EXPECT_EQ(r->detections[0].track_id, 0u);  // 0 is a track, not none
  EXPECT_FALSE(r->detections[0].predicted);
  EXPECT_FALSE(r->detections[0].detector_source);
}

// Each line changes one thing of a valid record; the error names it.
TEST(SpoolRecords, ReaderRefusals) {
  // The base line must itself be readable. With the fixture's NaN the second score would be null,
  // and each case would be refused for that instead of for its own change.
  const std::string face = face_record_text([] {
    SpoolFaceResult r = face_result();
    r.faces[1].score = 0.5f;
    return r;
  }());
  // Replaces the first match only. The check on the position catches a pattern that no longer
  // occurs in the line, which would otherwise leave the case without its intended change.
  auto with = [](std::string line, const std::string& from, const std::string& to) {
    const auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  // The expected error is a fragment, searched for anywhere in the message. Among the face cases,
  // 4294967296 is one more than 32 unsigned bits hold, and whole-number fields refuse 12.0 and 1e3
  // although their values are whole. The case that sets faces to 7 moves the old array under an
  // unknown key, so the JSON stays valid and only the type is wrong.
  struct Case {
    std::string line;
    std::string error;
  } face_cases[] = {
      {with(face, R"("index":3,)", R"("index":3,"index":4,)"), "duplicate field `index`"},
      {with(face, R"("durationMs":12,)", ""), "missing field `durationMs`"},
      {with(face, R"("durationMs":12)", R"("durationMs":12.0)"), "durationMs"},
      {with(face, R"("durationMs":12)", R"("durationMs":-1)"), "durationMs"},
      {with(face, R"("durationMs":12)", R"("durationMs":1e3)"), "durationMs"},
      {with(face, R"("displayWidth":1080)", R"("displayWidth":4294967296)"), "displayWidth"},
      {with(face, R"("score":1.0)", R"("score":null)"), "invalid type: null, expected f32 at `score`"},
      {with(face, R"("device":"directx-high-performance")", R"("device":"gpu")"), "`gpu`"},
      {with(face, R"("faces":[)", R"("faces":7,"x":[)"), "expected a sequence at `faces`"},
      {face + "x", "line"},
      {"[" + face + "]", "expected struct SpoolFaceResult"},
      {"", ""},
  };
  for (const Case& c : face_cases) {
    auto r = parse_face_line(c.line);
    // A line that is accepted ends the test here, since the next check needs an error to read.
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text << " / " << c.line;
  }
  const std::string object = object_record_text(object_result());
  // Source names are matched with case, the motion signal must have exactly two elements, and
  // trackable may not be null although other pose fields may.
  Case object_cases[] = {
      {with(object, R"("detectorSource":"yoloX")", R"("detectorSource":"yolox")"), "`yolox`"},
      {with(object, R"(,0.75],)", R"(,0.75,1],)"), "invalid length 3"},
      {with(object, R"("trackable":true)", R"("trackable":null)"), "trackable"},
      {with(object, R"("label":"say \"hi\"\tnow",)", ""), "missing field `label`"},
      {with(object, R"("poseDevice":"directx-high-performance",)", ""), "missing field `poseDevice`"},
  };
  for (const Case& c : object_cases) {
    auto r = parse_object_line(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text << " / " << c.line;
  }
}

}  // namespace
}  // namespace hx::video
