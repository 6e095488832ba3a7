/*
 * Merges two analysis spools into progress messages. Each pass of the main loop reads one face
 * line and one object line, checks that both belong to the same sample, optionally tracks the
 * detections, adds persons from poses and appends the result to a chunk, which is dispatched when
 * full or at the last sample. Samples must come in order, since the tracker carries state from one
 * to the next. The first read, parse, order or dispatch failure ends the run with an error, after
 * earlier chunks have already gone out.
 */
#include "video/smart_crop/finalize/finalize.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/utf8.h"
#include "video/smart_crop/finalize/subject_tracking.h"
#include "vision/geometry.h"

namespace hx::video {
namespace {

using Clock = std::chrono::steady_clock;

VisionError storage(std::string message) { return {std::move(message), vision::codes::kAnalysisStorageFailed, true}; }

std::uint64_t whole_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen does not reach
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::expected<File, VisionError> open_spool(const std::filesystem::path& path, std::string_view kind) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(storage(fmt::format("Cannot read {} analysis spool: {}", kind, os_error_text(errno))));
  // read_spool_line fetches one byte at a time; full buffering serves those calls from memory
  // instead of going to the file for each.
  std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
  return f;
}

// The spool's predicted flag is optional, and an absent one counts as observed.
SampleFace sample_face(const SpoolFaceDetection& f) {
  return {f.box, f.keypoints, f.track_id, f.predicted.value_or(false)};
}

SamplePose sample_pose(const SpoolPoseSubject& p) {
  return {p.box, p.score, p.track_id, p.predicted.value_or(false), p.head_box, p.torso_box};
}

// The next line of a spool read through `file`, without its line feed (and a
// carriage return before it); `kind` ("face" or "object") names the spool in
// the errors.
std::expected<std::string, VisionError> read_spool_line(std::FILE* file, std::string_view kind) {
  std::string line;
  // Tells an empty line from the end of the file: a lone line feed returns an empty string, while
  // EOF before the first byte is an error.
  bool any = false;
  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF) {
      if (std::ferror(file)) {
        // A read interrupted by a signal is no failure. Clearing the error flag lets the loop go
        // on with the bytes already gathered in line.
        if (errno == EINTR) {
          std::clearerr(file);
          continue;
        }
        return std::unexpected(storage(fmt::format("Cannot read {} analysis spool: {}", kind, os_error_text(errno))));
      }
      // EOF after at least one byte ends a last line that has no line feed; a carriage return
      // there is kept.
      break;
    }
    any = true;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) return std::unexpected(storage(fmt::format("Unexpected end of {} analysis spool", kind)));
  // Checked on the whole line, since one byte of a multibyte character cannot be judged alone.
  if (!utf8::valid(line))
    return std::unexpected(
        storage(fmt::format("Cannot read {} analysis spool: stream did not contain valid UTF-8", kind)));
  return line;
}

// The object line's detections in sample form (detector source "yolox",
// "pose" or none).
std::vector<SampleDetection> convert_object_detections(const SpoolObjectResult& line) {
  std::vector<SampleDetection> out;
  out.reserve(line.detections.size());
  for (const SpoolSubjectDetection& d : line.detections) {
    SampleDetection s;
    s.box = d.box;
    s.label = d.label;
    s.score = d.score;
    s.track_id = d.track_id;
    s.predicted = d.predicted.value_or(false);
    // The lower-case "yolox" differs from the spool's "yoloX". static_source in the tracking step
    // compares against this spelling, so changing it only here would lose the source there.
    if (d.detector_source) s.detector_source = *d.detector_source == DetectorSource::YoloX ? "yolox" : "pose";
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// The edges are clamped one by one before the size is taken, so a box at the border loses only its
// outside part. With x 0, width 0.5 and a frame 1000 pixels wide, left goes from -0.04 to 0 and
// right is 0.54, which gives a box 540 pixels wide.
PixelBox face_pixel_box(const NormalizedBox& b, std::uint32_t width, std::uint32_t height) {
  const float left = std::clamp(b.x - 0.08f * b.width, 0.0f, 1.0f);
  const float top = std::clamp(b.y - 0.08f * b.height, 0.0f, 1.0f);
  const float right = std::clamp(b.x + b.width + 0.08f * b.width, 0.0f, 1.0f);
  const float bottom = std::clamp(b.y + b.height + 0.08f * b.height, 0.0f, 1.0f);
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  return {left * w, top * h, (right - left) * w, (bottom - top) * h};
}

void add_persons_from_poses(const std::vector<SpoolPoseSubject>& poses, std::vector<SampleDetection>& subjects) {
  for (const SpoolPoseSubject& p : poses) {
    if (!p.track_id || p.predicted == true) continue;
    // subjects grows inside this loop, so a person added from one pose can also cover a later pose
    // that overlaps it.
    const bool covered = std::any_of(subjects.begin(), subjects.end(), [&](const SampleDetection& d) {
      return vision::is_person_label(d.label) && vision::box_iou(p.box, d.box) >= 0.5f;
    });
    if (covered) continue;
    SampleDetection person;
    person.track_id = p.track_id;
    person.label = "person";
    person.box = p.box;
    person.detector_source = "pose";
    person.score = p.score;
    person.predicted = p.predicted.value_or(false);
    subjects.push_back(std::move(person));
  }
}

std::expected<FinalizeResult, VisionError> finalize_analysis(std::uint64_t n, const SpoolFileSet& spools, bool tracking,
                                                             const NativeJobContext& context) {
  const auto entered = Clock::now();
  // Whether poses are tracked is settled once, from the spools' totals, before any line is read.
  SubjectTracking tracker(pose_tracking_runs(n, spools.object_results_with_poses, spools.face_results_with_faces));
  auto faces_file = HX_TRY(open_spool(spools.faces_path, "face"));
  auto objects_file = HX_TRY(open_spool(spools.objects_path, "object"));

  FinalizeResult r;
  std::vector<FaceSample> face_chunk;
  std::vector<SubjectSample> subject_chunk;
  const auto loop_start = Clock::now();

  for (std::uint64_t i = 0; i < n; ++i) {
    auto face_text = HX_TRY(read_spool_line(faces_file.get(), "face"));
    auto face_line = parse_face_line(face_text);
    if (!face_line) return std::unexpected(storage("Cannot parse face analysis spool: " + face_line.error().text));
    auto object_text = HX_TRY(read_spool_line(objects_file.get(), "object"));
    auto object_line = parse_object_line(object_text);
    if (!object_line)
      return std::unexpected(storage("Cannot parse object analysis spool: " + object_line.error().text));
    std::vector<SampleDetection> subjects = convert_object_detections(*object_line);
    // A lost or repeated line in either spool shows up as an index other than i; going on would
    // pair one sample's faces with another's objects.
    if (face_line->index != i || object_line->index != i)
      return std::unexpected(storage(fmt::format("Analysis spool ordering mismatch at sample {}", i)));

    // Devices are overwritten on each pass, so the result names those of the last sample, while
    // passes and times add up.
    r.object_device = object_line->device;
    r.pose_device = object_line->pose_device;
    r.object_recovery_passes += object_line->recovery_passes;
    r.object_inference_ms += object_line->duration_ms;
    r.pose_inference_ms += object_line->pose_duration_ms;

    std::vector<SpoolFaceDetection> faces;
    std::vector<SpoolPoseSubject> poses;
    if (tracking) {
      TrackedSampleLists lists = tracker.step(*face_line, *object_line, subjects);
      faces = std::move(lists.faces);
      poses = std::move(lists.poses);
      subjects = std::move(lists.subjects);
    } else {
      // Without the tracker, faces scoring below 0.6 are dropped here; with it, every face goes in
      // together with its score.
      for (const SpoolFaceDetection& f : face_line->faces)
        if (f.score >= 0.6f) faces.push_back(f);
      poses = object_line->poses;
    }
    // Comes after the tracking step, so persons made from poses do not enter the object tracker or
    // its subject counts.
    add_persons_from_poses(poses, subjects);

    SubjectSample sample;
    sample.time = object_line->time;
    sample.detections = std::move(subjects);
    for (const SpoolFaceDetection& f : faces) sample.autoflip_faces.push_back(sample_face(f));
    for (const SpoolPoseSubject& p : poses) sample.pose_subjects.push_back(sample_pose(p));
    if (object_line->motion_signal)
      sample.importance_signals.push_back(
          {object_line->motion_signal->box, "motion", object_line->motion_signal->strength});
    sample.scene_cut = face_line->scene_cut;

    // Only lines with a face bucket give a face sample, so there can be fewer of these than
    // subject samples. They draw on the line's own faces, untracked and without the 0.6 limit.
    if (face_line->face_bucket) {
      FaceSample fs;
      fs.time = face_line->time;
      for (const SpoolFaceDetection& f : face_line->faces)
        fs.faces.push_back(face_pixel_box(f.box, face_line->display_width, face_line->display_height));
      fs.frame_w = face_line->display_width;
      fs.frame_h = face_line->display_height;
      fs.scene_cut = face_line->scene_cut;
      ++r.face_samples;
      face_chunk.push_back(std::move(fs));
    }
    ++r.subject_samples;
    subject_chunk.push_back(std::move(sample));

    // The second condition sends the last, partly filled chunk: 70 samples go out as 32, 32 and 6.
    if (subject_chunk.size() == kSubjectChunkSize || i + 1 == n) {
      AnalysisProgress progress;
      progress.phase = "inferencing";
      // Integer division maps this stage onto 90 to 100. With n 70 the first chunk reports 90 +
      // 320 / 70 = 94 and the last one 100.
      progress.percent = static_cast<std::uint32_t>(90 + 10 * (i + 1) / std::max<std::uint64_t>(n, 1));
      progress.timestamp_sec = face_line->time;
      if (!face_chunk.empty()) progress.face_samples = std::move(face_chunk);
      progress.subject_samples = std::move(subject_chunk);
      progress.queued_detections = n - (i + 1);
      // The standard promises little about a moved-from vector's contents in general, so both are
      // emptied explicitly before the next chunk.
      face_chunk.clear();
      subject_chunk.clear();
      if (auto failed = dispatch_analysis_progress(context, std::move(progress))) return std::unexpected(*failed);
      ++r.chunks;
    }

    r.face_device = face_line->device;
    r.face_inference_ms += face_line->duration_ms;
    r.face_recovery_passes += face_line->recovery_passes;
  }

  if (tracking) {
    // Measured over the whole loop, with reading, parsing and dispatch included.
    r.tracker_ms = whole_ms(loop_start);
    r.tracked_subjects = tracker.tracked_subjects();
    r.predicted_subjects = tracker.predicted_subjects();
  }
  // Object and pose times are summed before the comparison: face 500, object 300 and pose 400 give
  // 700.
  r.inference_ms = std::max(r.face_inference_ms, r.object_inference_ms + r.pose_inference_ms);
  r.merge_ms = whole_ms(entered);
  return r;
}

}  // namespace hx::video
