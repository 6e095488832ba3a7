// The face policy over scripted channels: order, replacement, the end of the
// samples, the recovery trigger and the merge of tile faces.
#include "video/smart_crop/workers/face_policy.h"

#include <thread>

#include <gtest/gtest.h>

// g++ 12 reports moves of the result variant built in place here as reading
// uninitialised members (the members all have initialisers).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace hx::video {
namespace {

// One scripted sample. Its position in the script becomes its frame index, and recovers also
// states the expected outcome.
struct Sample {
  double time;
  bool faces;
  bool bucket;
  bool recovers;  // the script answers its tile jobs
  bool cut = false;
};

// The pixels stay empty: these tests script the detections, so just the size, time and flags of
// the frame matter.
FrameRef frame(std::uint64_t index, double time, bool bucket, bool cut, std::uint32_t w, std::uint32_t h) {
  auto f = std::make_shared<FrameJob>();
  f->index = index;
  f->time = time;
  f->width = f->display_width = w;
  f->height = f->display_height = h;
  f->face_bucket = bucket;
  f->scene_cut = cut;
  return f;
}

vision::FaceDetection face_at(float x, float score = 0.9f) {
  vision::FaceDetection f;
  f.box = {x, 0.2f, 0.1f, 0.2f};
  f.score = score;
  return f;
}

// The default 1280 x 640 size is the one that takes three recovery tiles. The 10 ms duration is
// the base share of the totals checked below.
FaceBaseResult base(std::uint64_t index, double time, bool faces, bool bucket = false, bool cut = false,
                    std::uint32_t w = 1280, std::uint32_t h = 640) {
  FaceBaseResult b;
  b.frame = frame(index, time, bucket, cut, w, h);
  b.duration_ms = 10;
  if (faces) b.faces.push_back(face_at(0.5f));
  return b;
}

struct PolicyRun {
  std::vector<SpoolFaceResult> finished;
  std::vector<VisionError> errors;
  std::vector<FaceJob> tile_jobs;
  bool cancelled = false;
};

// Feeds the messages, closes the input and runs the policy to its end.
PolicyRun run_policy(std::vector<FaceWorkerResult> messages, bool disable = false) {
  // The channels are unbounded because everything is queued before the policy runs on this same
  // thread; a bounded one could fill up with nobody reading it.
  auto [results_tx, results_rx] = make_unbounded_channel<FaceWorkerResult>();
  auto [spool_tx, spool_rx] = make_unbounded_channel<SpoolMessage>();
  auto [queue_tx, queue_rx] = make_job_queue<FaceJob>();
  for (auto& m : messages) EXPECT_TRUE(results_tx.send(std::move(m)));
  // Dropping the sender closes the input. Without this, a script that lacks a FaceBaseComplete
  // would leave the policy waiting forever.
  results_tx.reset();
  CancelFlag cancel;
  run_face_policy({std::move(results_rx), std::move(spool_tx), std::move(queue_tx), cancel, disable});
  PolicyRun run;
  // The policy has returned by now, so whatever it sent is already queued and try_recv can drain
  // it without waiting.
  while (auto m = spool_rx.try_recv()) {
    if (auto* f = std::get_if<SpoolFaceResult>(&*m)) run.finished.push_back(std::move(*f));
    if (auto* e = std::get_if<VisionError>(&*m)) run.errors.push_back(std::move(*e));
  }
  while (auto j = queue_rx.try_recv()) run.tile_jobs.push_back(std::move(*j));
  run.cancelled = cancel.is_cancelled();
  return run;
}

std::vector<std::uint64_t> indices(const PolicyRun& r) {
  std::vector<std::uint64_t> out;
  for (const auto& f : r.finished) out.push_back(f.index);
  return out;
}

TEST(FacePolicy, RecoveryTrigger) {
  // A 1280 x 640 frame is covered by 3 tiles.
  struct Script {
    const char* name;
    std::vector<Sample> samples;
    bool disable = false;
  } scripts[] = {
      {"first bucket, then 2.0 and 2.75 after faces; 2.5 is too soon",
       {{0.0, false, true, true},
        {0.5, true, true, false},
        {1.0, true, true, false},
        {2.0, false, false, true},
        {2.5, false, true, false},
        {2.75, false, false, true}}},
      {"no face seen after an empty first bucket: later empty buckets wait",
       {{0.0, false, true, true}, {0.5, false, true, false}, {1.0, false, true, false}}},
      {"a scene cut re-arms at once, 0.2 s after a decision",
       {{0.0, false, true, true}, {0.2, false, true, true, true}}},
      {"samples with faces never recover", {{0.0, true, true, false}, {1.0, true, true, false}}},
      {"recovery switched off: decided, never sent",
       {{0.0, false, true, false}, {0.5, true, true, false}, {1.0, false, false, false}},
       true},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    std::vector<FaceWorkerResult> messages;
    std::uint64_t i = 0;
    for (const Sample& sample : s.samples) {
      messages.push_back(base(i, sample.time, sample.faces, sample.bucket, sample.cut));
      // The tile answers are queued right behind their base result, before the policy has asked
      // for them. An answer the policy did not expect would go unused and the pass count below
      // would stay 0.
      if (sample.recovers)
        for (int t = 0; t < 3; ++t) messages.push_back(FaceTileResult{i, 4, {}});
      ++i;
    }
    messages.push_back(FaceBaseComplete{i});
    const PolicyRun run = run_policy(std::move(messages), s.disable);
    ASSERT_EQ(run.finished.size(), s.samples.size());
    std::size_t recoveries = 0;
    for (std::size_t k = 0; k < s.samples.size(); ++k) {
      // A recovered sample reports three passes and 10 + 3 * 4 = 22 ms; the others keep the 10 ms
      // of their base pass. In the first script 2.5 fails, 0.5 s after the decision at 2.0, while
      // 2.75 succeeds at 0.75 s. The recoveries at 2.0 and 2.75 also show that a sample need not
      // carry the bucket flag.
      EXPECT_EQ(run.finished[k].recovery_passes, s.samples[k].recovers ? 3u : 0u) << "sample " << k;
      EXPECT_EQ(run.finished[k].duration_ms, s.samples[k].recovers ? 22u : 10u) << "sample " << k;
      recoveries += s.samples[k].recovers;
    }
    // Counting the jobs sent catches a recovery that was started but not reported. With recovery
    // switched off it must stay at zero.
    EXPECT_EQ(run.tile_jobs.size(), 3 * recoveries);
  }
}

TEST(FacePolicy, TileJobsCoverTheFrameAndMergedFacesComeOutOnce) {
  std::vector<FaceWorkerResult> messages;
  messages.push_back(base(0, 0.0, false, true, false, 1920, 1080));
  for (int t = 0; t < 8; ++t) {
    FaceTileResult tile{0, 5, {}};
    // Two tiles report the same box with different scores, as overlapping tiles do when both see
    // one face. The merge must leave one.
    if (t == 2 || t == 3) tile.faces.push_back(face_at(0.3f, t == 2 ? 0.9f : 0.8f));
    messages.push_back(std::move(tile));
  }
  messages.push_back(FaceBaseComplete{1});
  const PolicyRun run = run_policy(std::move(messages));
  ASSERT_EQ(run.tile_jobs.size(), 8u);
  for (const FaceJob& j : run.tile_jobs) {
    EXPECT_EQ(j.kind, FaceJobKind::Tile);
    ASSERT_TRUE(j.crop);
    EXPECT_EQ(j.crop->width, 640u);
  }
  ASSERT_EQ(run.finished.size(), 1u);
  EXPECT_EQ(run.finished[0].recovery_passes, 8u);
  // The base pass took 10 ms and the eight tiles 5 ms each: 10 + 8 * 5 = 50.
  EXPECT_EQ(run.finished[0].duration_ms, 50u);
  EXPECT_EQ(run.finished[0].faces.size(), 1u);

  // One tile covers a 640 x 640 frame: finished at once.
  const PolicyRun square = run_policy({base(0, 0.0, false, true, false, 640, 640), FaceBaseComplete{1}});
  ASSERT_EQ(square.finished.size(), 1u);
  // A single tile would be the whole frame, which the base pass has already searched, so no job is
  // sent and no pass is counted.
  EXPECT_EQ(square.finished[0].recovery_passes, 0u);
  EXPECT_TRUE(square.tile_jobs.empty());
}

TEST(FacePolicy, OrderReplacementAndStrayTiles) {
  FaceBaseResult replaced = base(1, 0.2, true);
  // The odd duration marks the first delivery of sample 1, so the check below can tell which of
  // the two was kept.
  replaced.duration_ms = 99;
  // Sample 2 arrives first and has to wait, index 7 belongs to no sample, and sample 1 comes twice
  // before 0 releases the row 0, 1, 2. The third sample 1 arrives after its index has been
  // finished. No count is announced, so the closed input ends the run.
  const PolicyRun run = run_policy({base(2, 0.4, true), FaceTileResult{7, 1, {face_at(0.1f)}}, replaced,
                                    base(1, 0.2, true), base(0, 0.0, true), base(1, 0.2, true)});
  EXPECT_EQ(indices(run), (std::vector<std::uint64_t>{0, 1, 2}));  // the late second 1 is never finished
  EXPECT_EQ(run.finished[1].duration_ms, 10u);                     // the later result replaced the first
  EXPECT_TRUE(run.finished[0].faces.size() == 1);                  // the stray tile's face went nowhere

  const PolicyRun gap = run_policy({base(2, 0.4, true), base(0, 0.0, true)});
  EXPECT_EQ(indices(gap), (std::vector<std::uint64_t>{0}));  // 2 waits for 1 until the input closes
}

TEST(FacePolicy, EndsAfterTheAnnouncedCountWithItsInputOpen) {
  // Zero checks that the announcement alone can end the policy; five checks that it waits for
  // results still to come.
  for (std::uint64_t count : {0u, 5u}) {
    auto [results_tx, results_rx] = make_unbounded_channel<FaceWorkerResult>();
    auto [spool_tx, spool_rx] = make_unbounded_channel<SpoolMessage>();
    auto [queue_tx, queue_rx] = make_job_queue<FaceJob>();
    CancelFlag cancel;
    // It needs its own thread because the input stays open while it runs.
    std::thread policy(run_face_policy,
                       FacePolicyStart{std::move(results_rx), std::move(spool_tx), std::move(queue_tx), cancel, false});
    // The count is sent ahead of the results, so the policy may not take it as the end of the
    // input.
    ASSERT_TRUE(results_tx.send(FaceBaseComplete{count}));
    for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(results_tx.send(base(i, 0.2 * i, true)));
    policy.join();  // returns although results_tx is still open
    std::size_t finished = 0;
    while (spool_rx.try_recv()) ++finished;
    // Messages of any kind are counted, so equality also shows that nothing besides the finished
    // samples was sent.
    EXPECT_EQ(finished, count);
    EXPECT_FALSE(cancel.is_cancelled());
  }
}

TEST(FacePolicy, AWorkerErrorWhileRecoveringIsForwarded) {
  const VisionError error{"boom", vision::codes::kEvaluationFailed, true};
  // One of the three tiles has answered when the error arrives, so the sample is still recovering.
  // It must not come out half merged; the error is passed on unchanged and the cancel flag is set.
  const PolicyRun run = run_policy({base(0, 0.0, false, true), FaceTileResult{0, 1, {}}, FaceWorkerError{error}});
  EXPECT_TRUE(run.finished.empty());
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0], error);
  EXPECT_TRUE(run.cancelled);
}

}  // namespace
}  // namespace hx::video
