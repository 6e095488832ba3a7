/*
 * Follows the main person from sample to sample and orders a tiled second look when the track
 * breaks. decide compares the best person box with anchor_ and either requests the sample's poses
 * and motion or first queues tile jobs and parks the sample in pending_. complete_recovery merges
 * the tile detections and makes the same request. The head sample then holds the order until its
 * ObjectSampleResult returns, and only then is it spooled and the next one let through.
 */
#include "video/smart_crop/workers/object_policy.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "video/smart_crop/preprocess/tiles.h"
#include "video/smart_crop/workers/sample_order.h"
#include "vision/geometry.h"

namespace hx::video {
namespace {

constexpr double kCooldownSec = 0.6;
// Least overlap with the anchor at which a person box counts as the same person.
constexpr float kContinuityIou = 0.1f;
constexpr float kMergeIou = 0.45f;
constexpr std::size_t kMergeLimit = 100;

// Stops at 255; wrapping to 0 would make a long run of losses look like none.
std::uint8_t bump(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

using vision::box_iou;
using vision::total_order_key;

// The spool's record of a finished sample. A detector name other than "yolox",
// "pose" or none cannot be written: the error names it.
Result<SpoolObjectResult> spool_record(const ObjectSampleResult& r) {
  SpoolObjectResult m;
  m.index = r.frame->index;
  m.time = r.frame->time;
  m.detections.reserve(r.detections.size());
  for (const auto& d : r.detections) {
    // The source starts out empty and stays so for a detection that names no detector.
    SpoolSubjectDetection out{d.box, d.label, d.score, d.track_id, d.predicted, std::nullopt};
    if (d.detector_source == "yolox") {
      out.detector_source = DetectorSource::YoloX;
    } else if (d.detector_source == "pose") {
      out.detector_source = DetectorSource::Pose;
    } else if (!d.detector_source.empty()) {
      return fail(d.detector_source);
    }
    m.detections.push_back(std::move(out));
  }
  for (const auto& p : r.poses) {
    SpoolPoseSubject s;
    s.box = p.box;
    s.score = p.score;
    s.track_id = p.track_id;
    s.predicted = p.predicted;
    s.head_box = p.head_box;
    s.torso_box = p.torso_box;
    s.trackable = p.trackable;
    m.poses.push_back(s);
  }
  if (r.motion) m.motion_signal = MotionSignal{r.motion->box, r.motion->strength};
  m.device = r.device;
  m.pose_device = r.pose_device;
  m.duration_ms = r.duration_ms;
  m.pose_duration_ms = r.pose_duration_ms;
  m.recovery_passes = r.recovery_passes;
  return m;
}

class ObjectPolicy : public OrderedPolicy<ObjectPolicy, ObjectBaseResult, vision::ObjectDetection> {
 public:
  explicit ObjectPolicy(ObjectPolicyStart s) : s_(std::move(s)) {}

  void run() { run_loop(s_.results, s_.cancel); }

 private:
  friend class OrderedPolicy<ObjectPolicy, ObjectBaseResult, vision::ObjectDetection>;

  bool handle(ObjectWorkerOutput message) {
    if (auto* base = std::get_if<ObjectBaseResult>(&message)) return on_base(std::move(*base));
    if (auto* tile = std::get_if<ObjectTileResult>(&message)) return on_tile(tile->detections, tile->duration_ms);
    if (auto* done = std::get_if<ObjectSampleResult>(&message)) {
      // Cleared before release runs, since held() would otherwise still report the head sample as
      // waiting.
      waiting_finalize_ = false;
      // The permit goes back before the record is built, so it is returned even when the record
      // cannot be written.
      done->permit.release();
      auto record = spool_record(*done);
      if (!record) {
        s_.cancel.cancel();
        (void)s_.spool.send(VisionError{"Unknown detector source while writing analysis spool: " + record.error().text,
                                        vision::codes::kAnalysisStorageFailed, true});
        return false;
      }
      if (!s_.spool.send(std::move(*record))) return false;
      // The finished sample must leave the head of the order before release looks at the samples
      // behind it.
      order_.advance();
      return release();
    }
    if (auto* complete = std::get_if<ObjectBaseComplete>(&message)) return on_complete(complete->count);
    s_.cancel.cancel();
    (void)s_.spool.send(std::get<ObjectWorkerError>(message).error);
    return false;
  }

  // A worker's failure goes to the spool as it is.
  template <class Message>
  bool forward_failure(Message& message) {
    auto* failed = std::get_if<ObjectWorkerError>(&message);
    if (failed) (void)s_.spool.send(std::move(failed->error));
    return failed != nullptr;
  }

  // The head sample waits for its poses and motion from the object/pose worker.
  bool held() const { return waiting_finalize_; }

  // Sets the anchor only when there is none. A person who failed the overlap test does not replace
  // it, so the next sample is still measured against the old place.
  void anchor_rule(const std::optional<vision::NormalizedBox>& best) {
    if (!best) return;
    person_seen_ = true;
    if (!anchor_) anchor_ = best;
  }

  // Returns false when the thread must end. Otherwise the sample has either been requested from
  // the object/pose worker or is waiting in pending_ for its tiles.
  bool decide(ObjectBaseResult base) {
    const FrameJob& f = *base.frame;
    bool a = armed_;
    if (f.scene_cut) {
      // A cut makes the old person's place meaningless, so the anchor, both counters and the
      // cooldown start afresh and the trigger is armed for this sample.
      a = true;
      unmatched_ = 0;
      losses_ = 0;
      last_recovery_time_.reset();
      anchor_.reset();
      person_seen_ = false;
    }
    const auto best = best_person_box(base.detections);
    // The track holds: the anchor moves to the new box, so a person may wander across the frame as
    // long as each step overlaps the last by a tenth.
    if (best && anchor_ && box_iou(*best, *anchor_) >= kContinuityIou) {
      losses_ = 0;
      unmatched_ = 0;
      armed_ = a && !f.face_bucket;
      anchor_ = best;
      person_seen_ = true;
      return send_finalize(std::move(base), std::nullopt, 0, 0);
    }
    // Both counters can rise on one sample. After a cut, the first person gives losses_ 0 and
    // unmatched_ 1 and becomes the anchor; if the next sample's person overlaps it by only 0.05,
    // losses_ becomes 1 and a recovery is wanted.
    if (person_seen_) losses_ = bump(losses_);
    if (best) unmatched_ = bump(unmatched_);
    bool partial;
    if (f.face_bucket) {
      partial = a || losses_ >= 1;
      // The arming is spent here even if the cooldown then blocks the recovery.
      armed_ = false;
    } else {
      partial = losses_ >= 1;
    }
    const bool wanted = partial || unmatched_ >= 2;
    const bool cooled = !last_recovery_time_ || f.time - *last_recovery_time_ >= kCooldownSec;
    // Counters are left as they are, so a recovery blocked by the cooldown is still wanted at the
    // next sample unless the track holds again.
    if (!(wanted && cooled)) {
      anchor_rule(best);
      return send_finalize(std::move(base), std::nullopt, 0, 0);
    }
    // The cooldown and the counters restart with the decision, even if no tile is sent below.
    last_recovery_time_ = f.time;
    losses_ = 0;
    unmatched_ = 0;
    // A disabled recovery and a frame that fits one tile take the same way out: the frame's own
    // detections are final.
    const auto tiles = s_.disable_object_tile_recovery ? std::vector<DetectorTile>{} : tile_grid(f.width, f.height);
    if (tiles.empty()) {
      anchor_rule(best);
      return send_finalize(std::move(base), std::nullopt, 0, 0);
    }
    for (const DetectorTile& t : tiles) {
      if (!s_.control.send(ObjectTileJob{base.frame, f.index, t.rect(), t.region})) {
        s_.cancel.cancel();
        return false;
      }
    }
    // The parked base keeps the frame permit, so the sample goes on occupying it throughout the
    // recovery.
    pending_ = Pending{std::move(base), {}, tiles.size(), tiles.size(), 0};
    return true;
  }

  bool complete_recovery() {
    Pending p = std::move(*pending_);
    pending_.reset();
    // The frame's detections come first, so on equal scores the stable sort prefers them to tile
    // detections.
    std::vector<vision::ObjectDetection> all = std::move(p.base.detections);
    for (auto& d : p.tile_items) all.push_back(std::move(d));
    auto merged = merge_object_detections(std::move(all));
    if (auto best = best_person_box(merged)) {
      // Unlike anchor_rule, this replaces an existing anchor without an overlap test; if no person
      // is found, the old anchor stays.
      anchor_ = best;
      person_seen_ = true;
    }
    return send_finalize(std::move(p.base), std::move(merged), p.tile_passes, p.recovery_ms);
  }

  // An absent merged list means no tiles ran and the base detections are used; an empty one is a
  // real answer that nothing was found.
  bool send_finalize(ObjectBaseResult base, std::optional<std::vector<vision::ObjectDetection>> merged,
                     std::uint64_t passes, std::uint64_t recovery_ms) {
    ObjectSampleRequest request{std::move(base.permit),
                                std::move(base.frame),
                                merged ? std::move(*merged) : std::move(base.detections),
                                base.duration_ms,
                                recovery_ms,
                                passes,
                                base.device};
    if (!s_.control.send(std::move(request))) {
      s_.cancel.cancel();
      return false;
    }
    // Setting this after the send is early enough, because the answer is handled on this same
    // thread.
    waiting_finalize_ = true;
    return true;
  }

  ObjectPolicyStart s_;
  bool waiting_finalize_ = false;
  bool armed_ = true;
  std::uint8_t unmatched_ = 0;
  std::uint8_t losses_ = 0;
  bool person_seen_ = false;
  // The person box that later samples are compared with; empty after a cut until a person is
  // found.
  std::optional<vision::NormalizedBox> anchor_;
  std::optional<double> last_recovery_time_;
};

}  // namespace

std::vector<vision::ObjectDetection> merge_object_detections(std::vector<vision::ObjectDetection> detections) {
  std::stable_sort(detections.begin(), detections.end(),
                   [](const auto& x, const auto& y) { return total_order_key(x.score) > total_order_key(y.score); });
  std::vector<vision::ObjectDetection> kept;
  for (auto& d : detections) {
    if (kept.size() == kMergeLimit) break;
    const bool suppressed = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
      // Only kept detections suppress others. With scores 0.9, 0.8 and 0.7 under one label, where
      // the second overlaps the first by 0.5 and the third overlaps only the second, the second is
      // dropped and the third kept.
      return k.label == d.label && box_iou(k.box, d.box) >= kMergeIou;
    });
    if (!suppressed) kept.push_back(std::move(d));
  }
  return kept;
}

void run_object_policy(ObjectPolicyStart start) { ObjectPolicy(std::move(start)).run(); }

}  // namespace hx::video
