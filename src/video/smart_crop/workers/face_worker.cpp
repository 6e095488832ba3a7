/*
 * Runs the face model on queued jobs and answers each with its faces in fractions of the whole
 * frame. run gathers a batch, and evaluate fills the input slots, runs the model, decodes slot by
 * slot and sends the answers. The slot number ties a job to its transform, its decoded faces and
 * its answer, so these must stay in step. Buffers are members and are reused from batch to batch.
 */
#include "video/smart_crop/workers/face_worker.h"

#include <chrono>

#include "video/smart_crop/workers/slot_input.h"
#include "vision/face.h"
#include "vision/input.h"

namespace hx::video {
namespace {

using Clock = std::chrono::steady_clock;

class FaceWorker {
 public:
  explicit FaceWorker(FaceWorkerStart start)
      : s_(std::move(start)),
        input_(kMaxDetectorBatch, vision::kFacePadValue, s_.input_side),
        scaling_(std::size_t{s_.input_side} * s_.input_side * 3) {}

  void run() {
    std::vector<FaceJob> batch;
    while (true) {
      auto first = s_.jobs.recv();
      if (!first) return;  // every sender gone, queue drained
      if (s_.cancel.is_cancelled()) return;
      batch.clear();
      batch.push_back(std::move(*first));
      // Only jobs already waiting join the batch; a lone job is not delayed in the hope of more.
      while (batch.size() < kMaxDetectorBatch) {
        auto more = s_.jobs.try_recv();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      if (!evaluate(batch)) return;
    }
  }

 private:
  void count(WorkerCounter slot, std::uint64_t n) { s_.counters.workers->add(slot, n); }

  // Fails the analysis: one error result, then the cancel flag (so the
  // policy finds the error once it sees the flag).
  bool fail(const vision::VisionError& e) {
    (void)s_.results.send(FaceWorkerError{e});
    s_.cancel.cancel();
    return false;
  }

  // Returns false when the thread must end. No answer leaves before the whole batch is decoded, so
  // a failure yields one error and no partial results.
  bool evaluate(std::vector<FaceJob>& batch) {
    const std::size_t n = batch.size();
    // The model sees batches of 1 or 8 only: three jobs run as a batch of 8 with five slots
    // unused.
    const std::size_t b_size = n == 1 ? 1 : kMaxDetectorBatch;
    count(WorkerCounter::FaceBatches, 1);
    if (n >= 2) count(WorkerCounter::FaceMultiframeBatches, 1);
    if (n == kMaxDetectorBatch) count(WorkerCounter::FaceFullBatches, 1);
    count(WorkerCounter::FaceBatchFrames, n);

    const auto prep_start = Clock::now();
    input_.clear_between(n, b_size);
    transforms_.clear();
    for (std::size_t b = 0; b < n; ++b) {
      const auto& job = batch[b];
      if (job.crop) {
        count(WorkerCounter::ZeroCopyTiles, 1);
        count(WorkerCounter::ZeroCopyBytesAvoided, std::uint64_t{job.crop->width} * job.crop->height * 3);
      }
      // The transform records how the picture was placed in slot b; decoding needs it to turn
      // model coordinates back.
      transforms_.push_back(input_.place(b, *job.frame, job.crop, scaling_, vision::fill_face_input_slot));
    }
    s_.counters.face_preprocess_us->fetch_add(micros_since(prep_start));

    const auto model_start = Clock::now();
    const std::int64_t side = s_.input_side;
    const std::int64_t shape[4] = {static_cast<std::int64_t>(b_size), 3, side, side};
    std::span<const float> in = input_.tensor(b_size);
    if (auto r = s_.model->run(shape, in, outputs_); !r) return fail(r.error());
    const VisionDevice device = s_.model->device();

    std::vector<std::vector<vision::FaceDetection>> faces(n);
    for (std::size_t b = 0; b < n; ++b) {
      auto decoded = vision::decode_scrfd(outputs_, static_cast<std::uint32_t>(b_size), static_cast<std::uint32_t>(b),
                                          transforms_[b], s_.input_side);
      if (!decoded) return fail(decoded.error());
      faces[b] = std::move(*decoded);
      // Tile faces are relative to their tile; mapping them here lets the policy merge them with
      // the frame's faces directly.
      if (batch[b].kind == FaceJobKind::Tile) vision::map_faces_to_frame(faces[b], batch[b].tile_region);
    }
    // Each job is charged an equal share, rounded down: 50 ms over three jobs counts as 16 ms
    // each.
    const std::uint64_t duration = millis_since(model_start) / n;

    std::uint64_t base = 0;
    for (const auto& job : batch) base += job.kind == FaceJobKind::Base;
    count(WorkerCounter::FaceFrameModelMs, base * duration);
    count(WorkerCounter::FaceTileModelMs, (n - base) * duration);

    for (std::size_t b = 0; b < n; ++b) {
      auto& job = batch[b];
      bool sent = job.kind == FaceJobKind::Base
                      ? s_.results.send(FaceBaseResult{std::move(faces[b]), job.frame, duration, device})
                      : s_.results.send(FaceTileResult{job.index, duration, std::move(faces[b])});
      // Lets go of the frame now; otherwise the batch would keep it while run waits for the next
      // job.
      job.frame.reset();
      if (!sent) return false;  // the face policy is gone
    }
    return true;
  }

  // Must stay the first member: input_ and scaling_ are sized from s_.input_side during
  // construction.
  FaceWorkerStart s_;
  DetectorBatchInput input_;
  // Scratch space for one RGB picture of the input's size, shared by the slots in turn.
  std::vector<std::uint8_t> scaling_;
  std::vector<std::vector<float>> outputs_;
  std::vector<vision::InputTransform> transforms_;
};

}  // namespace

void run_face_worker(FaceWorkerStart start) { FaceWorker(std::move(start)).run(); }

}  // namespace hx::video
