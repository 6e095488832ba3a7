/*
 * Writes face and object spool records as single-line JSON and reads them back. Writing sends
 * tokens straight to a TextOut through Encoder, without building a tree, so the encode functions
 * spell out braces, commas and key order themselves. Reading parses the line into a tree, then
 * pulls typed fields out of it, and HX_TRY leaves at the first one refused. The two sides share no
 * table of keys: a field added to a record has to be added to its encode function and its parse
 * function alike.
 */
#include "video/smart_crop/plumbing/spool_lines.h"

#include <utility>

#include <fmt/format.h>

#include "core/json.h"

namespace hx::video {
namespace {

// Writes one record token by token; the first write error is kept and later
// writes are skipped.
class Encoder {
 public:
  explicit Encoder(TextOut& out) : out_(out) {}

  // Every token ends up here or in one of the typed writers below, each of which checks the status
  // first. That is why calls can be chained without a test in between.
  Encoder& raw(std::string_view text) {
    if (status_) status_ = out_.write(text);
    return *this;
  }
  // `"name":`, with the separating comma unless it opens the object.
  Encoder& key(std::string_view quoted_key_colon) { return raw(quoted_key_colon); }
  Encoder& f32(float v) {
    if (status_) status_ = write_f32(out_, v);
    return *this;
  }
  Encoder& f64(double v) {
    if (status_) status_ = write_f64(out_, v);
    return *this;
  }
  Encoder& u64(std::uint64_t v) {
    if (status_) status_ = write_u64(out_, v);
    return *this;
  }
  Encoder& boolean(bool v) { return raw(v ? "true" : "false"); }
  Encoder& str(std::string_view v) {
    if (status_) status_ = write_string(out_, v);
    return *this;
  }
  Encoder& opt_u64(const std::optional<std::uint64_t>& v) { return v ? u64(*v) : raw("null"); }
  Encoder& opt_bool(const std::optional<bool>& v) { return v ? boolean(*v) : raw("null"); }
  // The text goes between the quotes unescaped, unlike in str, so a device text must not contain a
  // quote or a backslash.
  Encoder& device(VisionDevice d) { return raw("\"").raw(vision::device_record_text(d)).raw("\""); }

  Encoder& box(const NormalizedBox& b) {
    return raw("{\"x\":")
        .f32(b.x)
        .raw(",\"y\":")
        .f32(b.y)
        .raw(",\"width\":")
        .f32(b.width)
        .raw(",\"height\":")
        .f32(b.height)
        .raw("}");
  }
  Encoder& opt_box(const std::optional<NormalizedBox>& b) { return b ? box(*b) : raw("null"); }

  // Puts the comma before each item but the first, so three items give [a,b,c] and an empty vector
  // gives []. The callback returns nothing: it has to write through this same encoder for its
  // failure to be noticed, and the loop then stops early.
  template <class T, class F>
  Encoder& list(const std::vector<T>& items, F&& each) {
    raw("[");
    for (std::size_t i = 0; i < items.size() && status_; ++i) {
      if (i > 0) raw(",");
      each(items[i]);
    }
    return raw("]");
  }

  // Ask once, after the last token; a failure anywhere in the chain is still held here.
  Status status() const { return status_; }

 private:
  TextOut& out_;
  Status status_;
};

// --- reading ---------------------------------------------------------------

template <class T>
Result<T> field(const json::Fields& fields, std::string_view key) {
  auto v = fields.req<T>(key);
  // A not_found error goes on as it is. A value refused for another reason gets its key appended,
  // as in " at `score`", because the reader of the value does not know where it stood.
  if (!v && !v.error().is(ErrorKind::not_found)) { return fail(v.error().context("", fmt::format(" at `{}`", key))); }
  return v;
}

template <class T>
Result<std::optional<T>> optional_field(const json::Fields& fields, std::string_view key) {
  auto v = fields.opt<T>(key);
  if (!v) return fail(v.error().context("", fmt::format(" at `{}`", key)));
  return v;
}

// The value of a required key, present and not null.
Result<const json::Json*> value_of(const json::Fields& fields, std::string_view key) {
  const json::Json* v = fields.find(key);
  if (!v) return fail(json::missing_field(key));
  return v;
}

// The name in `at` is used only when the value cannot be taken as an object. A bad member is
// reported under its own key instead, so a text in place of the width ends in " at `width`",
// without the name of the box.
Result<NormalizedBox> read_box(const json::Json& v, std::string_view at) {
  auto f = json::Fields::of(v, "struct NormalizedBox");
  if (!f) return fail(f.error().context("", fmt::format(" at `{}`", at)));
  NormalizedBox b;
  b.x = HX_TRY(field<float>(*f, "x"));
  b.y = HX_TRY(field<float>(*f, "y"));
  b.width = HX_TRY(field<float>(*f, "width"));
  b.height = HX_TRY(field<float>(*f, "height"));
  return b;
}

Result<NormalizedBox> box_field(const json::Fields& fields, std::string_view key) {
  return read_box(*HX_TRY(value_of(fields, key)), key);
}

// Absent and null both mean no box. Anything else must be a complete box, and a malformed one
// fails the record instead of counting as none.
Result<std::optional<NormalizedBox>> optional_box_field(const json::Fields& fields, std::string_view key) {
  const json::Json* v = fields.find(key);
  if (!v || v->is_null()) return std::optional<NormalizedBox>{};
  return std::optional<NormalizedBox>(HX_TRY(read_box(*v, key)));
}

// The callback turns one element into a Result<T>. The first element refused fails the whole list,
// so no shortened list gets through; its error does not tell the element's position. A null value
// fails the array check like any other wrong type.
template <class T, class F>
Result<std::vector<T>> list_field(const json::Fields& fields, std::string_view key, F&& each) {
  const json::Json& v = *HX_TRY(value_of(fields, key));
  if (!v.is_array()) return fail(fmt::format("{} at `{}`", json::invalid_type(v, "a sequence"), key));
  std::vector<T> out;
  out.reserve(v.size());
  for (const json::Json& item : v) out.push_back(HX_TRY(each(item)));
  return out;
}

Result<VisionDevice> device_field(const json::Fields& fields, std::string_view key) {
  const std::string text = HX_TRY(field<std::string>(fields, key));
  if (auto d = vision_device_from_text(text)) return *d;
  // The accepted texts are spelled out here by hand, so a device added to vision_device_from_text
  // needs a change in this message too.
  return fail(fmt::format("unknown variant `{}`, expected `directx-high-performance` or `cpu` at `{}`", text, key));
}

Result<SpoolFaceDetection> read_face(const json::Json& v) {
  auto f = HX_TRY(json::Fields::of(v, "struct SpoolFaceDetection"));
  SpoolFaceDetection d;
  d.box = HX_TRY(box_field(f, "box"));
  // Keypoints are read in the order of the array, and that order is kept. Both coordinates are
  // required, so a half-written point fails the face.
  d.keypoints = HX_TRY(list_field<Keypoint>(f, "keypoints", [](const json::Json& k) -> Result<Keypoint> {
    auto kf = HX_TRY(json::Fields::of(k, "struct Keypoint"));
    return Keypoint{HX_TRY(field<float>(kf, "x")), HX_TRY(field<float>(kf, "y"))};
  }));
  d.track_id = HX_TRY(optional_field<std::uint64_t>(f, "trackId"));
  d.predicted = HX_TRY(optional_field<bool>(f, "predicted"));
  d.score = HX_TRY(field<float>(f, "score"));
  return d;
}

Result<SpoolSubjectDetection> read_subject(const json::Json& v) {
  auto f = HX_TRY(json::Fields::of(v, "struct SpoolSubjectDetection"));
  SpoolSubjectDetection d;
  d.box = HX_TRY(box_field(f, "box"));
  d.label = HX_TRY(field<std::string>(f, "label"));
  d.score = HX_TRY(field<float>(f, "score"));
  d.track_id = HX_TRY(optional_field<std::uint64_t>(f, "trackId"));
  d.predicted = HX_TRY(optional_field<bool>(f, "predicted"));
  // No text leaves the source unset, whereas a text that is not recognised fails the detection.
  // The outer optional tells these two cases apart.
  if (auto text = HX_TRY(optional_field<std::string>(f, "detectorSource"))) {
    auto source = detector_source_from_text(*text);
    if (!source) {
      return fail(fmt::format("unknown variant `{}`, expected `yoloX` or `pose` at `detectorSource`", *text));
    }
    d.detector_source = *source;
  }
  return d;
}

Result<SpoolPoseSubject> read_pose(const json::Json& v) {
  auto f = HX_TRY(json::Fields::of(v, "struct SpoolPoseSubject"));
  SpoolPoseSubject p;
  p.box = HX_TRY(box_field(f, "box"));
  p.score = HX_TRY(field<float>(f, "score"));
  p.track_id = HX_TRY(optional_field<std::uint64_t>(f, "trackId"));
  p.predicted = HX_TRY(optional_field<bool>(f, "predicted"));
  p.head_box = HX_TRY(optional_box_field(f, "headBox"));
  p.torso_box = HX_TRY(optional_box_field(f, "torsoBox"));
  p.trackable = HX_TRY(field<bool>(f, "trackable"));
  return p;
}

// The signal is a pair, [box, strength], read by position and not by key. An array of one or three
// elements is refused before either element is touched, which keeps the two index accesses below
// in range.
Result<std::optional<MotionSignal>> read_motion(const json::Fields& f) {
  const json::Json* v = f.find("motionSignal");
  if (!v || v->is_null()) return std::optional<MotionSignal>{};
  if (!v->is_array()) { return fail(fmt::format("{} at `motionSignal`", json::invalid_type(*v, "a tuple of size 2"))); }
  if (v->size() != 2) {
    return fail(fmt::format("{} at `motionSignal`", json::invalid_length(v->size(), "a tuple of size 2")));
  }
  MotionSignal m;
  m.box = HX_TRY(read_box((*v)[0], "motionSignal"));
  // The strength has no key of its own, so field() cannot read it and the place is appended by
  // hand.
  auto strength = json::read<float>((*v)[1]);
  if (!strength) return fail(strength.error().context("", " at `motionSignal`"));
  m.strength = *strength;
  return std::optional<MotionSignal>(m);
}

Result<json::Json> parse_line(std::string_view line) { return json::parse(line); }

}  // namespace

// Each comma sits at the front of the next key's text, so the first key after a brace has none.
// Index 3 at 1.5 seconds without faces starts {"index":3,"time":1.5,"faces":[],"displayWidth": and
// so on. Keep this pattern when inserting or removing a field.
Status encode_face_record(const SpoolFaceResult& r, TextOut& out) {
  Encoder e(out);
  e.raw("{\"index\":").u64(r.index).raw(",\"time\":").f64(r.time).raw(",\"faces\":");
  e.list(r.faces, [&](const SpoolFaceDetection& d) {
    e.raw("{\"box\":").box(d.box).raw(",\"keypoints\":");
    e.list(d.keypoints, [&](const Keypoint& k) { e.raw("{\"x\":").f32(k.x).raw(",\"y\":").f32(k.y).raw("}"); });
    e.raw(",\"trackId\":")
        .opt_u64(d.track_id)
        .raw(",\"predicted\":")
        .opt_bool(d.predicted)
        .raw(",\"score\":")
        .f32(d.score)
        .raw("}");
  });
  e.raw(",\"displayWidth\":").u64(r.display_width).raw(",\"displayHeight\":").u64(r.display_height);
  e.raw(",\"faceBucket\":").boolean(r.face_bucket).raw(",\"sceneCut\":").boolean(r.scene_cut);
  e.raw(",\"device\":").device(r.device).raw(",\"durationMs\":").u64(r.duration_ms);
  e.raw(",\"recoveryPasses\":").u64(r.recovery_passes).raw("}");
  return e.status();
}

Status encode_object_record(const SpoolObjectResult& r, TextOut& out) {
  Encoder e(out);
  e.raw("{\"index\":").u64(r.index).raw(",\"time\":").f64(r.time).raw(",\"detections\":");
  e.list(r.detections, [&](const SpoolSubjectDetection& d) {
    e.raw("{\"box\":").box(d.box).raw(",\"label\":").str(d.label).raw(",\"score\":").f32(d.score);
    e.raw(",\"trackId\":").opt_u64(d.track_id).raw(",\"predicted\":").opt_bool(d.predicted);
    e.raw(",\"detectorSource\":");
    // Both branches also close the detection's brace, so a key added after this one means moving
    // the brace out of them.
    if (d.detector_source) {
      e.raw("\"").raw(detector_source_text(*d.detector_source)).raw("\"}");
    } else {
      e.raw("null}");
    }
  });
  e.raw(",\"poses\":");
  e.list(r.poses, [&](const SpoolPoseSubject& p) {
    e.raw("{\"box\":").box(p.box).raw(",\"score\":").f32(p.score).raw(",\"trackId\":").opt_u64(p.track_id);
    e.raw(",\"predicted\":").opt_bool(p.predicted).raw(",\"headBox\":").opt_box(p.head_box);
    e.raw(",\"torsoBox\":").opt_box(p.torso_box).raw(",\"trackable\":").boolean(p.trackable).raw("}");
  });
  e.raw(",\"motionSignal\":");
  // Written as the two-element array that read_motion expects; null stands for a sample without a
  // signal.
  if (r.motion_signal) {
    e.raw("[").box(r.motion_signal->box).raw(",").f32(r.motion_signal->strength).raw("]");
  } else {
    e.raw("null");
  }
  e.raw(",\"device\":").device(r.device).raw(",\"poseDevice\":").device(r.pose_device);
  e.raw(",\"durationMs\":").u64(r.duration_ms).raw(",\"poseDurationMs\":").u64(r.pose_duration_ms);
  e.raw(",\"recoveryPasses\":").u64(r.recovery_passes).raw("}");
  return e.status();
}

std::string face_record_text(const SpoolFaceResult& record) {
  std::string text;
  StringOut out(text);
  // Writing into a string cannot fail.
  must(encode_face_record(record, out));
  return text;
}

std::string object_record_text(const SpoolObjectResult& record) {
  std::string text;
  StringOut out(text);
  // Writing into a string cannot fail.
  must(encode_object_record(record, out));
  return text;
}

Result<SpoolFaceResult> parse_face_line(std::string_view line) {
  // Kept in a named variable because the fields are read out of it until the record is complete.
  const json::Json doc = HX_TRY(parse_line(line));
  auto f = HX_TRY(json::Fields::of(doc, "struct SpoolFaceResult"));
  SpoolFaceResult r;
  r.index = HX_TRY(field<std::uint64_t>(f, "index"));
  r.time = HX_TRY(field<double>(f, "time"));
  r.faces = HX_TRY(list_field<SpoolFaceDetection>(f, "faces", read_face));
  // Read at the member's own 32 bits, so 4294967296 is refused and not wrapped to 0.
  r.display_width = HX_TRY(field<std::uint32_t>(f, "displayWidth"));
  r.display_height = HX_TRY(field<std::uint32_t>(f, "displayHeight"));
  r.face_bucket = HX_TRY(field<bool>(f, "faceBucket"));
  r.scene_cut = HX_TRY(field<bool>(f, "sceneCut"));
  r.device = HX_TRY(device_field(f, "device"));
  r.duration_ms = HX_TRY(field<std::uint64_t>(f, "durationMs"));
  r.recovery_passes = HX_TRY(field<std::uint64_t>(f, "recoveryPasses"));
  return r;
}

// The caller gets either a full record or the first error, first in the order of these reads and
// not in the order of the line's keys.
Result<SpoolObjectResult> parse_object_line(std::string_view line) {
  const json::Json doc = HX_TRY(parse_line(line));
  auto f = HX_TRY(json::Fields::of(doc, "struct SpoolObjectResult"));
  SpoolObjectResult r;
  r.index = HX_TRY(field<std::uint64_t>(f, "index"));
  r.time = HX_TRY(field<double>(f, "time"));
  r.detections = HX_TRY(list_field<SpoolSubjectDetection>(f, "detections", read_subject));
  r.poses = HX_TRY(list_field<SpoolPoseSubject>(f, "poses", read_pose));
  // The one value of the top object that may be null or absent; the others are required.
  r.motion_signal = HX_TRY(read_motion(f));
  r.device = HX_TRY(device_field(f, "device"));
  r.pose_device = HX_TRY(device_field(f, "poseDevice"));
  r.duration_ms = HX_TRY(field<std::uint64_t>(f, "durationMs"));
  r.pose_duration_ms = HX_TRY(field<std::uint64_t>(f, "poseDurationMs"));
  r.recovery_passes = HX_TRY(field<std::uint64_t>(f, "recoveryPasses"));
  return r;
}

}  // namespace hx::video
