/*
 * Serves two queues on one thread: frames to detect on from the base queue, and recovery tiles and
 * sample requests from the control queue. next picks an item, control before base, and the
 * matching dispatch either gathers a batch of like jobs for evaluate_yolox_batch or works out
 * motion and poses for one sample. pending_ carries an item that was received but did not fit the
 * batch. Motion and the pose rhythm depend on earlier requests, so sample requests must arrive in
 * sample order.
 */
#include "video/smart_crop/workers/object_worker.h"

#include <fmt/format.h>
#include <chrono>

#include "video/smart_crop/preprocess/shrink.h"
#include "video/smart_crop/workers/slot_input.h"
#include "vision/input.h"
#include "vision/movenet.h"
#include "vision/yolox.h"

namespace hx::video {
namespace {

using Clock = std::chrono::steady_clock;

// How long a wait for either queue lasts before the cancel flag is looked at
// again (a cancelled run also closes both queues, which ends any wait).
constexpr auto kCancelRecheck = std::chrono::milliseconds(100);

VisionError contract_error(std::string message) { return {std::move(message), "tensor_contract_mismatch", true}; }

}  // namespace

YoloxBatchState::YoloxBatchState(std::unique_ptr<vision::ModelRunner> m, std::uint32_t side)
    : model(std::move(m)), input(8, vision::kYoloxPadValue, side), scaling(std::size_t{side} * side * 3) {}

// Needs a score of at least 0.7; among equal scores the later detection wins.
std::optional<vision::NormalizedBox> best_person_box(std::span<const vision::ObjectDetection> detections) {
  const vision::ObjectDetection* best = nullptr;
  for (const auto& d : detections)
    if (vision::is_person_label(d.label) && d.score >= 0.7f && (!best || d.score >= best->score)) best = &d;
  if (!best) return std::nullopt;
  return best->box;
}

namespace {

// Whether sample k runs a pose pass: at a scene cut, and otherwise every 5th
// sample while a person (score 0.25 or more) is present, every 3rd without.
bool pose_due(std::uint64_t k, bool scene_cut, std::span<const vision::ObjectDetection> detections) {
  if (scene_cut) return true;
  bool person = false;
  for (const auto& d : detections) person = person || (vision::is_person_label(d.label) && d.score >= 0.25f);
  // With a person present, passes fall on samples 0, 5, 10; without one, on 0, 3, 6, 9. A cut adds
  // a pass but does not shift this rhythm.
  return person ? k % 5 == 0 : k % 3 == 0;
}

}  // namespace

// Every item must be a frame job or a tile job; a sample request would make std::get throw. The
// batch is empty on return in every case, and false tells the worker to end.
bool evaluate_yolox_batch(std::vector<ObjectWorkItem>& batch, YoloxBatchState& st,
                          const std::vector<std::string>& labels, const Sender<ObjectWorkerOutput>& results,
                          const CancelFlag& cancel, const SharedCounters& counters) {
  auto& c = *counters.workers;
  // The error is sent before the flag is set, so whoever sees the flag can already find the error
  // in the queue.
  auto failure = [&](VisionError e) {
    (void)results.send(ObjectWorkerError{std::move(e)});
    cancel.cancel();
    batch.clear();
    return false;
  };
  for (const auto& item : batch)
    if (const auto* t = std::get_if<ObjectTileJob>(&item)) {
      c.add(WorkerCounter::ZeroCopyTiles, 1);
      c.add(WorkerCounter::ZeroCopyBytesAvoided, std::uint64_t{t->crop.width} * t->crop.height * 3);
    }
  const auto call_start = Clock::now();
  const std::size_t n = batch.size();
  // Zero items would divide by zero in the timing below, and more than 8 would not fit the input's
  // slots.
  if (n == 0 || n > 8) return failure(contract_error(fmt::format("Invalid YOLOX batch size {}", n)));

  const auto prep_start = Clock::now();
  // Two to seven items still run as a batch of 8, with the remaining slots unused.
  const std::size_t b_size = n == 1 ? 1 : 8;
  st.input.clear_between(n, b_size);
  st.transforms.clear();
  for (std::size_t k = 0; k < n; ++k) {
    if (const auto* t = std::get_if<ObjectTileJob>(&batch[k]))
      st.transforms.push_back(st.input.place(k, *t->frame, t->crop, st.scaling, vision::fill_yolox_input_slot));
    else
      st.transforms.push_back(st.input.place(k, *std::get<ObjectFrameJob>(batch[k]).frame, std::nullopt, st.scaling,
                                             vision::fill_yolox_input_slot));
  }
  c.add(WorkerCounter::ObjectPreprocessUs, micros_since(prep_start));

  const std::int64_t side = st.input.side();
  const std::int64_t shape[4] = {static_cast<std::int64_t>(b_size), 3, side, side};
  if (auto r = st.model->run(shape, st.input.tensor(b_size), st.outputs); !r) return failure(r.error());
  const VisionDevice device = st.model->device();
  if (st.outputs.size() != 1) return failure(contract_error("YOLOX output count changed"));
  const std::size_t length = st.outputs[0].size();
  // Each slot's share of the output is length / b_size, so a remainder would mean the slots cannot
  // be told apart.
  if (length % b_size != 0) return failure(contract_error("YOLOX output is not divisible by the batch size"));

  const auto decode_start = Clock::now();
  std::uint64_t skipped = 0;
  std::vector<std::vector<vision::ObjectDetection>> found(n);
  // Only the n filled slots are decoded; what the model returns for unused ones is ignored.
  // skipped adds up over the whole batch.
  for (std::size_t k = 0; k < n; ++k) {
    auto d =
        vision::decode_yolox_output(st.outputs, k, length / b_size, labels, st.transforms[k], skipped, st.input.side());
    if (!d) return failure(d.error());
    found[k] = std::move(*d);
  }
  c.add(WorkerCounter::ObjectDecodeUs, micros_since(decode_start));
  c.add(WorkerCounter::YoloxSkippedRows, skipped);
  // The clock covers preparation, model and decoding; the time is split evenly and rounded down,
  // so 100 ms over 8 items counts as 12 ms each.
  const std::uint64_t m = millis_since(call_start) / n;
  std::uint64_t frames = 0;
  for (const auto& item : batch) frames += std::holds_alternative<ObjectFrameJob>(item);
  c.add(WorkerCounter::ObjectFrameModelMs, frames * m);
  c.add(WorkerCounter::ObjectTileModelMs, (n - frames) * m);

  // Sending starts once the whole batch is decoded, so a decoding failure leaves no item answered.
  for (std::size_t k = 0; k < n; ++k) {
    bool sent;
    if (auto* f = std::get_if<ObjectFrameJob>(&batch[k])) {
      // The permit and the frame travel on with the result; the policy needs them for the sample
      // request.
      sent = results.send(ObjectBaseResult{std::move(f->permit), std::move(found[k]), std::move(f->frame), m, device});
    } else {
      auto& t = std::get<ObjectTileJob>(batch[k]);
      const auto& r = t.tile_region;
      // Boxes go from tile fractions to frame fractions. In a region with x 0.25 and width 0.5, a
      // box at x 0.5 with width 0.2 lands at x 0.5 with width 0.1.
      for (auto& d : found[k])
        d.box = {d.box.x * r.width + r.x, d.box.y * r.height + r.y, d.box.width * r.width, d.box.height * r.height};
      sent = results.send(ObjectTileResult{std::move(found[k]), t.index, m});
    }
    // The receiver is gone, so nobody is left to read an error and the thread simply ends.
    if (!sent) {
      batch.clear();
      return false;
    }
  }
  batch.clear();
  return true;
}

namespace {

class ObjectWorker {
 public:
  explicit ObjectWorker(ObjectWorkerStart start)
      : s_(std::move(start)),
        yolox_(std::move(s_.yolox), s_.yolox_side),
        movenet_input_(std::size_t{s_.pose_side} * s_.pose_side * 3, 0.0f) {
    // Both queues ring the same bell, so one wait covers either of them.
    s_.control.attach(bell_);
    s_.base.attach(bell_);
  }

  void run() {
    while (!s_.cancel.is_cancelled()) {
      auto item = next();
      if (!item) return;
      // The item is passed twice: the typed reference selects the overload, and the whole item
      // lets a batch take it over by moving. After that move the typed reference must not be read.
      bool go_on = std::visit([&](auto& it) { return dispatch(it, *item); }, *item);
      if (!go_on) return;
    }
  }

 private:
  // The next item: the pending one, else the control queue's, else the base
  // queue's; none once both are closed and drained. With both empty it
  // sleeps on the doorbell both queues ring.
  std::optional<ObjectWorkItem> next() {
    // This item was taken off its queue earlier, so it goes ahead of whatever is queued now.
    if (pending_) return std::exchange(pending_, std::nullopt);
    while (control_open_ || base_open_) {
      if (s_.cancel.is_cancelled()) return std::nullopt;
      // The ring count is read before the queues are tried. An item that arrives after a failed
      // try then raises the count past seen, and the wait ends at once instead of sleeping through
      // it.
      const std::uint64_t seen = bell_->rings();
      if (control_open_) {
        // Control goes first because the policy holds back its sample order until these tiles and
        // requests are answered.
        auto got = s_.control.try_recv();
        if (got) return std::move(*got);
        if (got.error() == RecvError::Closed) {
          control_open_ = false;
          // Checks the loop condition again, so the worker ends rather than sleeps when this was
          // the last open queue.
          continue;
        }
      }
      if (base_open_) {
        auto got = s_.base.try_recv();
        if (got) return std::move(*got);
        if (got.error() == RecvError::Closed) {
          base_open_ = false;
          continue;
        }
      }
      (void)bell_->wait_past(seen, kCancelRecheck);
    }
    return std::nullopt;
  }

  bool dispatch(ObjectFrameJob&, ObjectWorkItem& item) {
    std::vector<ObjectWorkItem> batch;
    batch.push_back(std::move(item));
    // Filling stops as soon as control work appears, so a waiting tile or request is delayed by at
    // most the batch gathered so far.
    while (batch.size() < 8 && base_open_ && s_.control.len() == 0) {
      auto more = s_.base.try_recv();
      if (!more) {
        if (more.error() == RecvError::Closed) base_open_ = false;
        break;
      }
      if (!std::holds_alternative<ObjectFrameJob>(*more)) {
        // A received item cannot go back to its queue. The slot is free here, since next empties
        // it before any dispatch.
        pending_ = std::move(*more);
        break;
      }
      batch.push_back(std::move(*more));
    }
    return evaluate_yolox_batch(batch, yolox_, *s_.labels, s_.results, s_.cancel, s_.counters);
  }

  // Gathers tiles already waiting in the control queue, up to 8. A sample request among them ends
  // the batch and is served next.
  bool dispatch(ObjectTileJob&, ObjectWorkItem& item) {
    std::vector<ObjectWorkItem> batch;
    batch.push_back(std::move(item));
    while (batch.size() < 8 && control_open_) {
      auto more = s_.control.try_recv();
      if (!more) {
        if (more.error() == RecvError::Closed) control_open_ = false;
        break;
      }
      if (!std::holds_alternative<ObjectTileJob>(*more)) {
        pending_ = std::move(*more);
        break;
      }
      batch.push_back(std::move(*more));
    }
    return evaluate_yolox_batch(batch, yolox_, *s_.labels, s_.results, s_.cancel, s_.counters);
  }

  // Completes one sample with motion and poses, then passes its permit and frame on to the policy.
  // img refers into req.frame, so it must not be used after that frame is moved into the result.
  bool dispatch(ObjectSampleRequest& req, ObjectWorkItem&) {
    const FrameJob& img = *req.frame;
    std::optional<vision::MotionSignal> motion;
    // Motion against the previous sample of the same size; only that
    // sample's luma grid is kept, not its frame.
    const std::size_t bytes = static_cast<std::size_t>(img.width) * img.height * 3;
    // Stays empty when no luma grid came with the frame and the picture is smaller than 16 × 9 or
    // has fewer bytes than its size demands; such a sample gets no motion.
    std::optional<PreviousGrid> grid;
    // The grid comes with the placed sample when the detector input was
    // resampled from it (the same values as luma_grid).
    if (img.placed && img.placed->luma)
      grid = PreviousGrid{*img.placed->luma, img.width, img.height};
    else if (img.width >= 16 && img.height >= 9 && img.pixels.size() >= bytes)
      grid = PreviousGrid{vision::luma_grid(img.pixels, img.width, img.height), img.width, img.height};
    // Grids from different scenes or frame sizes are not comparable, so motion stays empty there.
    if (!img.scene_cut && grid && previous_ && previous_->width == img.width && previous_->height == img.height)
      motion = vision::motion_from_grids(previous_->grid, grid->grid);
    // Stored even when empty or at a cut: the next sample is compared with this one or with
    // nothing, never with an older one.
    previous_ = grid;

    const bool run_pose = pose_due(k_, img.scene_cut, req.detections);
    // Counts every request, with or without a pose pass, because pose_due works on the sample
    // number.
    ++k_;
    std::vector<vision::PoseSubject> poses;
    std::uint64_t pose_ms = 0;
    if (run_pose) {
      auto p = estimate_poses(img, pose_ms);
      if (!p) {
        (void)s_.results.send(ObjectWorkerError{p.error()});
        // The error is already in the queue when the flag goes up, as in the batch path.
        s_.cancel.cancel();
        return false;
      }
      poses = std::move(*p);
    }
    // The reported duration joins detection and recovery time, while pose time stays separate and
    // is 0 when no pass ran. The pose device is filled in either way.
    ObjectSampleResult result{std::move(req.permit),
                              std::move(req.frame),
                              std::move(req.detections),
                              std::move(poses),
                              motion,
                              req.duration_ms + req.recovery_ms,
                              pose_ms,
                              req.recovery_passes,
                              req.device,
                              s_.pose->device()};
    return s_.results.send(std::move(result));
  }

  // Fits the image into the pose model's square input, runs the model and decodes the poses. ms
  // and the pose counters are written only after decoding succeeds, so a failed pass leaves them
  // alone.
  vision::VisionResult<std::vector<vision::PoseSubject>> estimate_poses(const FrameJob& img, std::uint64_t& ms) {
    const auto prep_start = Clock::now();
    const auto lb = vision::movenet_letterbox(img.width, img.height, s_.pose_side);
    resized_.resize(static_cast<std::size_t>(lb.width) * lb.height * 3);
    // The letterbox sizes come from the image, so the resize cannot refuse them.
    (void)shrink_rgb(img.pixels, img.width, img.height, lb.width, lb.height, resized_);
    // The input keeps the padding of its last fill: a letterbox of the same
    // place leaves it as it is and writes the image alone.
    if (pose_filled_ && vision::same_letterbox(*pose_filled_, lb))
      vision::fill_movenet_image(resized_, lb, movenet_input_);
    else
      vision::fill_movenet_input(resized_, lb, movenet_input_);
    // Must describe what movenet_input_ holds now, or the next call could skip the padding when it
    // needs redrawing.
    pose_filled_ = lb;
    s_.counters.pose_preprocess_us->fetch_add(micros_since(prep_start));

    const auto pose_start = Clock::now();
    // Channels come last here, unlike the YOLOX input, whose shape puts the 3 before the sides.
    const std::int64_t shape[4] = {1, lb.side, lb.side, 3};
    HX_TRY_STATUS(s_.pose->run(shape, movenet_input_, pose_outputs_));
    auto poses = vision::decode_movenet_output(pose_outputs_, lb, img.width, img.height);
    if (!poses) return poses;
    ms = millis_since(pose_start);
    s_.counters.workers->add(WorkerCounter::PosePasses, 1);
    s_.counters.workers->add(WorkerCounter::PoseModelMs, ms);
    return poses;
  }

  // Must stay the first member: yolox_ takes its model out of it, and movenet_input_ is sized from
  // its pose_side.
  ObjectWorkerStart s_;
  std::shared_ptr<Doorbell> bell_ = std::make_shared<Doorbell>();
  YoloxBatchState yolox_;
  std::vector<float> movenet_input_;
  std::optional<vision::MoveNetLetterbox> pose_filled_;  // the letterbox of the input's last fill
  std::vector<std::uint8_t> resized_;
  std::vector<std::vector<float>> pose_outputs_;
  struct PreviousGrid {
    vision::LumaGrid grid;
    std::uint32_t width = 0, height = 0;
  };
  // Only the grid and the frame size survive between requests, so no earlier frame is kept alive
  // for the motion check.
  std::optional<PreviousGrid> previous_;
  std::uint64_t k_ = 0;
  // At most one item, received while filling a batch it did not belong to.
  std::optional<ObjectWorkItem> pending_;
  // Each flag turns false for good once its queue reports Closed; with both false and nothing
  // pending, next returns none and the thread ends.
  bool control_open_ = true;
  bool base_open_ = true;
};

}  // namespace

void run_object_pose_worker(ObjectWorkerStart start) { ObjectWorker(std::move(start)).run(); }

}  // namespace hx::video
