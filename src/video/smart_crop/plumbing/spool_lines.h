#pragma once
// The line records of the analysis spool files: `faces.ndjson` holds one
// face result per line, `objects.ndjson` one object result per line, each a
// compact JSON object with its keys in a fixed order and every key written
// (absent optional values as null). Numbers are written by the analysis's
// number rule at the field's width; NaN and infinities become null.
//
// The reader takes a line without its line feed and accepts the keys in any
// order, skips unknown keys, and refuses a repeated or missing key, a wrong
// type, an integer out of range or with a fraction, null for a required
// value, and unknown device or detector texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "video/smart_crop/detector_source.h"
#include "video/smart_crop/json_text.h"

namespace hx::video {

struct SpoolFaceDetection {
  NormalizedBox box;
  std::vector<Keypoint> keypoints;
  std::optional<std::uint64_t> track_id;
  std::optional<bool> predicted;
  float score = 0.0f;
  bool operator==(const SpoolFaceDetection&) const = default;
};

struct SpoolFaceResult {
  std::uint64_t index = 0;
  double time = 0.0;
  std::vector<SpoolFaceDetection> faces;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  bool face_bucket = false;
  bool scene_cut = false;
  VisionDevice device = VisionDevice::Cpu;
  std::uint64_t duration_ms = 0;
  std::uint64_t recovery_passes = 0;
  bool operator==(const SpoolFaceResult&) const = default;
};

struct SpoolSubjectDetection {
  NormalizedBox box;
  std::string label;
  float score = 0.0f;
  std::optional<std::uint64_t> track_id;
  std::optional<bool> predicted;
  std::optional<DetectorSource> detector_source;
  bool operator==(const SpoolSubjectDetection&) const = default;
};

struct SpoolPoseSubject {
  NormalizedBox box;
  float score = 0.0f;
  std::optional<std::uint64_t> track_id;
  std::optional<bool> predicted;
  std::optional<NormalizedBox> head_box;
  std::optional<NormalizedBox> torso_box;
  bool trackable = false;
  bool operator==(const SpoolPoseSubject&) const = default;
};

// The motion region of a sample and its strength.
struct MotionSignal {
  NormalizedBox box;
  float strength = 0.0f;
  bool operator==(const MotionSignal&) const = default;
};

struct SpoolObjectResult {
  std::uint64_t index = 0;
  double time = 0.0;
  std::vector<SpoolSubjectDetection> detections;
  std::vector<SpoolPoseSubject> poses;
  std::optional<MotionSignal> motion_signal;
  VisionDevice device = VisionDevice::Cpu;
  VisionDevice pose_device = VisionDevice::Cpu;
  std::uint64_t duration_ms = 0;
  std::uint64_t pose_duration_ms = 0;
  std::uint64_t recovery_passes = 0;
  bool operator==(const SpoolObjectResult&) const = default;
};

// Append the record's JSON object (no line feed); fail only with the output's
// write error.
Status encode_face_record(const SpoolFaceResult& record, TextOut& out);
Status encode_object_record(const SpoolObjectResult& record, TextOut& out);

std::string face_record_text(const SpoolFaceResult& record);
std::string object_record_text(const SpoolObjectResult& record);

Result<SpoolFaceResult> parse_face_line(std::string_view line);
Result<SpoolObjectResult> parse_object_line(std::string_view line);

}  // namespace hx::video
