/*
 * Runs the face worker on the test's own thread against a scripted model and checks its batches,
 * its results and its counters. Each test queues its jobs, closes the queue and lets the worker
 * drain it, so the call returns and the results can be read afterwards. The scripted model writes
 * one known face into every slot, which lets the tests compute by hand where the worker must place
 * it in the frame. The recorded inputs show what was written into the tensor, padding included.
 */
#include "video/smart_crop/workers/face_worker.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "support/scrfd_tensors.h"
#include "vision/input.h"

namespace {

using namespace hx::video;
using hx::test::FakeRunner;

FrameRef frame(std::uint32_t w, std::uint32_t h, std::uint64_t index = 0) {
  auto f = std::make_shared<FrameJob>();
  // White pixels, so that image areas in the tensor differ from the padding.
  f->pixels.assign(static_cast<std::size_t>(w) * h * 3, 255);
  f->width = w;
  f->height = h;
  f->index = index;
  return f;
}

// One face per slot: an anchor at stride 8, cell (10, 20), box 32 px wide.
void one_face_per_slot(std::int64_t batch, std::vector<std::vector<float>>& out) {
  out = hx::test::scrfd_outputs(static_cast<std::uint32_t>(batch));
  for (std::int64_t b = 0; b < batch; ++b) {
    // Stride 8 gives an 80 x 80 grid on the 640 input, with two anchors per cell and the slots of
    // a batch interleaved within each cell. For batch 8 and slot 3 the index is ((10 * 80 + 20) *
    // 8 + 3) * 2 = 13126.
    std::size_t i = ((10 * 80 + 20) * batch + b) * 2;
    out[0][i] = 0.9f;
    // Each side lies 2 strides, or 16 px, from the anchor at x 160, y 80. The box therefore starts
    // at (144, 64) and is 32 px wide, the numbers the tests below map back.
    for (int k = 0; k < 4; ++k) out[3][4 * i + k] = 2;
  }
}

// The recorded calls live here because the worker takes ownership of the runner, which is gone
// once the run ends.
struct WorkerRun {
  std::vector<FakeRunner::Call> calls;
  std::vector<FaceWorkerResult> results;
  hx::CancelFlag cancel;
  SharedCounters counters;
};

// Queues the jobs, closes the queue and runs the worker to its end on this thread.
void run_worker(WorkerRun& run, std::vector<FaceJob> jobs, std::optional<std::size_t> fail_on = std::nullopt) {
  auto [job_tx, job_rx] = make_job_queue<FaceJob>();
  auto [res_tx, res_rx] = hx::make_unbounded_channel<FaceWorkerResult>();
  for (auto& j : jobs) ASSERT_TRUE(job_tx.send(std::move(j)));
  // Closing the queue before the run lets the worker finish after the last job; left open, the
  // worker would wait on this very thread.
  job_tx.reset();
  auto fake = std::make_unique<FakeRunner>();
  fake->answer = one_face_per_slot;
  fake->fail_on = fail_on;
  fake->calls = &run.calls;
  // The result sender is moved in, so no sender is left here and the receiving loop below can end.
  run_face_worker({std::move(res_tx), std::move(job_rx), std::move(fake), run.cancel, run.counters});
  while (auto r = res_rx.recv()) run.results.push_back(std::move(*r));
}

FaceJob base(std::uint32_t w = 640, std::uint32_t h = 480) { return {FaceJobKind::Base, frame(w, h), {}, 0, {}}; }

TEST(FaceWorker, BatchesWhatIsWaitingIntoEightsAndOnes) {
  struct Case {
    std::size_t jobs;
    // Three jobs still go out as a batch of eight with five slots unused; a batch of one is used
    // when a single job is left.
    std::vector<std::int64_t> batches;
  } cases[] = {{9, {8, 1}}, {3, {8}}, {1, {1}}, {16, {8, 8}}};
  for (const auto& c : cases) {
    WorkerRun run;
    std::vector<FaceJob> jobs;
    for (std::size_t i = 0; i < c.jobs; ++i) jobs.push_back(base());
    run_worker(run, std::move(jobs));
    ASSERT_EQ(run.calls.size(), c.batches.size()) << c.jobs << " jobs";
    for (std::size_t k = 0; k < c.batches.size(); ++k) {
      EXPECT_EQ(run.calls[k].shape, (std::vector<std::int64_t>{c.batches[k], 3, 640, 640}));
      EXPECT_EQ(run.calls[k].input.size(), static_cast<std::size_t>(c.batches[k]) * hx::vision::kDetectorSlotValues);
    }
    ASSERT_EQ(run.results.size(), c.jobs);
    for (const auto& r : run.results) {
      ASSERT_TRUE(std::holds_alternative<FaceBaseResult>(r));
      EXPECT_EQ(std::get<FaceBaseResult>(r).faces.size(), 1u);
    }
    EXPECT_EQ(run.counters.workers->get(WorkerCounter::FaceBatches), c.batches.size());
    // Frames are counted by job and not by slot: three jobs add 3 although their tensor has eight
    // slots.
    EXPECT_EQ(run.counters.workers->get(WorkerCounter::FaceBatchFrames), c.jobs);
    EXPECT_FALSE(run.cancel.is_cancelled());
  }
}

TEST(FaceWorker, FillsUsedSlotsAndLeavesTheRestAtThePadValue) {
  WorkerRun run;
  run_worker(run, {base(1920, 1080), base(640, 480), base(320, 240)});
  ASSERT_EQ(run.calls.size(), 1u);
  const auto& in = run.calls[0].input;
  const std::size_t slot = hx::vision::kDetectorSlotValues;
  // White normalises to 127.5 * 0.0078125 = 0.99609375.
  const float white = (255 - 127.5f) * 0.0078125f;
  EXPECT_EQ(in[0], white);  // 1920 × 1080 → 640 × 360
  // Offsets are row * 640 + column in the slot's first channel. The image ends at row 359, since
  // 1080 / 3 = 360.
  EXPECT_EQ(in[359 * 640], white);
  EXPECT_EQ(in[360 * 640], hx::vision::kFacePadValue);  // row 360 is padding
  EXPECT_EQ(in[slot + 479 * 640 + 639], white);         // 640 × 480 as it is
  EXPECT_EQ(in[2 * slot + 479 * 640 + 639], white);     // 320 × 240 enlarged to 640 × 480
  EXPECT_EQ(in[2 * slot + 480 * 640], hx::vision::kFacePadValue);
  // Slots 3 to 7 got no job. The step of 4099 samples them instead of reading every value.
  for (std::size_t i = 3 * slot; i < 8 * slot; i += 4099) ASSERT_EQ(in[i], hx::vision::kFacePadValue) << i;
  // The first face maps back through its slot's scale.
  const auto& f = std::get<FaceBaseResult>(run.results[0]).faces[0];
  // The frame was shrunk by 3, so x is 144 * 3 / 1920 = 0.225 of the width.
  EXPECT_NEAR(f.box.x, 144.0f * 3 / 1920, 1e-6);
  EXPECT_NEAR(f.box.y, 64.0f * 3 / 1080, 1e-6);
}

TEST(FaceWorker, TileFacesComeBackInFrameFractionsWithTheirIndex) {
  WorkerRun run;
  auto f = frame(1280, 640);
  // The tile is the right half of the frame, given both as fractions and as pixels; the two must
  // agree.
  FaceJob tile{FaceJobKind::Tile, f, {0.5f, 0.0f, 0.5f, 1.0f}, 42, PixelRect{640, 0, 640, 640}};
  run_worker(run, {std::move(tile)});
  ASSERT_EQ(run.results.size(), 1u);
  const auto& r = std::get<FaceTileResult>(run.results[0]);
  EXPECT_EQ(r.index, 42u);
  ASSERT_EQ(r.faces.size(), 1u);
  // 144 / 640 = 0.225 of the tile, halved and moved right by 0.5, gives 0.6125 of the frame.
  EXPECT_NEAR(r.faces[0].box.x, 144.0f / 640 * 0.5f + 0.5f, 1e-6);
  EXPECT_NEAR(r.faces[0].box.width, 32.0f / 640 * 0.5f, 1e-6);
  EXPECT_EQ(run.counters.workers->get(WorkerCounter::ZeroCopyTiles), 1u);
  // The crop already has the model's size, so a separate copy of its 640 * 640 * 3 = 1,228,800
  // bytes is counted as avoided.
  EXPECT_EQ(run.counters.workers->get(WorkerCounter::ZeroCopyBytesAvoided), 640u * 640 * 3);
}

TEST(FaceWorker, AModelFailureStopsTheWorkerWithOneErrorAndTheCancelFlag) {
  WorkerRun run;
  std::vector<FaceJob> jobs;
  // Nine jobs would make two batches, so a worker that carried on after the failure would show a
  // second call.
  for (int i = 0; i < 9; ++i) jobs.push_back(base());
  run_worker(run, std::move(jobs), 0);
  EXPECT_EQ(run.calls.size(), 1u) << "no batch after the failure";
  ASSERT_EQ(run.results.size(), 1u);
  const auto& e = std::get<FaceWorkerError>(run.results[0]).error;
  EXPECT_EQ(std::string_view(e.code), "evaluation_failed");
  EXPECT_EQ(e.text, "scripted failure");
  EXPECT_TRUE(run.cancel.is_cancelled());
  // The failed batch is counted, but it adds no model time.
  EXPECT_EQ(run.counters.workers->get(WorkerCounter::FaceBatches), 1u);
  EXPECT_EQ(run.counters.workers->get(WorkerCounter::FaceFrameModelMs), 0u);
}

TEST(FaceWorker, ACancelledJobIsDroppedUnanswered) {
  WorkerRun run;
  // Cancelled before the worker starts: the queued jobs reach neither the model nor the results.
  run.cancel.cancel();
  run_worker(run, {base(), base()});
  EXPECT_TRUE(run.calls.empty());
  EXPECT_TRUE(run.results.empty());
}

}  // namespace
