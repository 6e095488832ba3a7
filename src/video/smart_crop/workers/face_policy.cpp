/*
 * Decides for each sample whether the faces found on the whole frame stand or a tiled pass must
 * look again. Messages enter through handle, and the ordering base class OrderedPolicy keeps the
 * sample order. decide either finalizes the sample at once or queues its tile jobs and parks it in
 * pending_; complete_recovery then merges the tile faces and finalizes it. finalize is the one
 * place where a result goes to the spooler and the order moves on.
 */
#include "video/smart_crop/workers/face_policy.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "video/smart_crop/preprocess/tiles.h"
#include "video/smart_crop/workers/sample_order.h"
#include "vision/face.h"

namespace hx::video {
namespace {

SpoolFaceDetection spool_face(const vision::FaceDetection& f) {
  return {f.box, f.keypoints, f.track_id, f.predicted, f.score};
}

class FacePolicy : public OrderedPolicy<FacePolicy, FaceBaseResult, vision::FaceDetection> {
 public:
  explicit FacePolicy(FacePolicyStart s) : s_(std::move(s)) {}

  void run() { run_loop(s_.results, s_.cancel); }

 private:
  friend class OrderedPolicy<FacePolicy, FaceBaseResult, vision::FaceDetection>;

  // False when the thread must end.
  bool handle(FaceWorkerResult message) {
    if (auto* base = std::get_if<FaceBaseResult>(&message)) return on_base(std::move(*base));
    if (auto* tile = std::get_if<FaceTileResult>(&message)) return on_tile(tile->faces, tile->duration_ms);
    if (auto* done = std::get_if<FaceBaseComplete>(&message)) return on_complete(done->count);
    // The three other alternatives are ruled out by now, so the std::get below cannot throw.
    s_.cancel.cancel();
    (void)s_.spool.send(std::get<FaceWorkerError>(message).error);
    return false;
  }

  // A worker's failure goes to the spool as it is.
  bool forward_failure(FaceWorkerResult& message) {
    auto* failed = std::get_if<FaceWorkerError>(&message);
    if (failed) (void)s_.spool.send(std::move(failed->error));
    return failed != nullptr;
  }

  // Nothing but a recovery pass holds the order back.
  bool held() const { return false; }

  bool decide(FaceBaseResult base) {
    const FrameJob& f = *base.frame;
    // A local copy, so a scene cut re-arms the trigger for this very sample.
    bool a = armed_;
    if (f.scene_cut) {
      a = true;
      miss_count_ = 0;
      last_recovery_time_.reset();
      face_seen_ = false;
    }
    if (!base.faces.empty()) {
      miss_count_ = 0;
      // A face_bucket sample uses up the arming whether or not a recovery follows; only a scene
      // cut arms it again.
      armed_ = a && !f.face_bucket;
      face_seen_ = true;
      return finalize(base, spool_faces(base.faces), 0, 0);
    }
    // Misses count only once a face was seen since the last cut, and stop at 255 instead of
    // wrapping to 0.
    const std::uint8_t m = face_seen_ ? static_cast<std::uint8_t>(std::min(miss_count_ + 1, 255)) : miss_count_;
    armed_ = a && !f.face_bucket;
    const bool cooled = !last_recovery_time_ || f.time - *last_recovery_time_ >= kRecoveryCooldownSec;
    // One miss is enough. With a recovery decided at 1.0 s, a miss at 1.3 s is only counted
    // because of the cooldown, and one at 1.7 s starts the next recovery.
    const bool wanted = (f.face_bucket && a) || m >= 1;
    if (!(cooled && wanted)) {
      miss_count_ = m;
      return finalize(base, {}, 0, 0);
    }
    // The cooldown starts with the decision, so it also runs when recovery is disabled or the
    // frame needs no tiles.
    last_recovery_time_ = f.time;
    miss_count_ = 0;
    if (s_.disable_face_tile_recovery) return finalize(base, {}, 0, 0);
    const auto tiles = tile_grid(f.width, f.height);
    if (tiles.empty()) return finalize(base, {}, 0, 0);
    for (const DetectorTile& t : tiles) {
      FaceJob job{FaceJobKind::Tile, base.frame, t.region, f.index, t.rect()};
      if (!s_.face_queue.send(std::move(job))) {
        s_.cancel.cancel();
        return false;
      }
    }
    // Moving base must come after the loop, which still copies base.frame into each job.
    pending_ = Pending{std::move(base), {}, tiles.size(), tiles.size(), 0};
    return true;
  }

  bool complete_recovery() {
    Pending p = std::move(*pending_);
    pending_.reset();
    std::vector<vision::FaceDetection> all = std::move(p.base.faces);
    for (auto& f : p.tile_items) all.push_back(std::move(f));
    // Tiles overlap each other and repeat the whole frame, so one face can arrive several times;
    // the suppression joins these before the spooler sees them.
    auto merged = vision::blaze_weighted_nms(std::move(all));
    const bool found = !merged.empty();
    const bool sent = finalize(p.base, spool_faces(merged), p.recovery_ms, p.tile_passes);
    // An empty recovery leaves an earlier sighting standing, so the next sample without faces
    // counts as a miss again.
    face_seen_ = face_seen_ || found;
    return sent;
  }

  static std::vector<SpoolFaceDetection> spool_faces(const std::vector<vision::FaceDetection>& faces) {
    std::vector<SpoolFaceDetection> out;
    out.reserve(faces.size());
    for (const auto& f : faces) out.push_back(spool_face(f));
    return out;
  }

  bool finalize(const FaceBaseResult& base, std::vector<SpoolFaceDetection> faces, std::uint64_t recovery_ms,
                std::uint64_t passes) {
    const FrameJob& f = *base.frame;
    SpoolFaceResult r;
    r.index = f.index;
    r.time = f.time;
    r.faces = std::move(faces);
    r.display_width = f.display_width;
    r.display_height = f.display_height;
    r.face_bucket = f.face_bucket;
    r.scene_cut = f.scene_cut;
    r.device = base.device;
    r.duration_ms = base.duration_ms + recovery_ms;
    r.recovery_passes = passes;
    // The order advances only after the result was handed over.
    if (!s_.spool.send(std::move(r))) return false;
    order_.advance();
    return true;
  }

  FacePolicyStart s_;
  bool armed_ = true;
  std::uint8_t miss_count_ = 0;
  bool face_seen_ = false;
  std::optional<double> last_recovery_time_;
};

}  // namespace

void run_face_policy(FacePolicyStart start) { FacePolicy(std::move(start)).run(); }

}  // namespace hx::video
