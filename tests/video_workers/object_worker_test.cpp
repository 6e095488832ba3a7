/*
 * Drives the object and pose worker with scripted model runners and checks its batching, queue
 * priority, pose cadence, motion and failure handling. Most tests fill a control queue and a base
 * queue through the harness, which closes both, runs the worker to its end on the test's own
 * thread and then collects the results. The fake object model puts the same object in each image
 * and the fake pose model reports one person, so the expected boxes can be worked out by hand. The
 * batch evaluation and the choice of the best person box are also called directly, without the
 * worker loop.
 */
#include "video/smart_crop/workers/object_worker.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "vision/input.h"
#include "vision/movenet.h"
#include "vision/yolox.h"

namespace {

using namespace hx::video;
using hx::test::FakeRunner;
using hx::vision::ObjectDetection;

FrameRef frame(std::uint32_t w, std::uint32_t h, bool scene_cut = false, std::uint8_t value = 90) {
  auto f = std::make_shared<FrameJob>();
  // The cast comes first so that the product is computed in size_t and not in 32 bits. The pixels
  // are packed three bytes each in one flat value, so two default frames show no motion.
  f->pixels.assign(static_cast<std::size_t>(w) * h * 3, value);
  f->width = w;
  f->height = h;
  f->scene_cut = scene_cut;
  return f;
}

// One object in every image: a row at stride 8, cell (10, 10), 8 px square.
void one_object_per_image(std::int64_t batch, std::vector<std::vector<float>>& out) {
  out.assign(1, std::vector<float>(static_cast<std::size_t>(batch) * hx::vision::kYoloxFloatsPerImage, 0.0f));
  for (std::int64_t b = 0; b < batch; ++b) {
    // The stride 8 grid is 80 cells wide and comes first, so cell (10, 10) is row 810 of its
    // image; each row holds 85 floats.
    float* row = out[0].data() + b * hx::vision::kYoloxFloatsPerImage + (10 * 80 + 10) * 85;
    // The centre is (10 + 0.5) * 8 = 84 px. The size fields stay 0, and exp(0) * 8 gives 8 px, so
    // the box starts at 80.
    row[0] = row[1] = 0.5f;
    // Objectness times the first class score gives 0.9 * 0.9 = 0.81; the rows left at zero score
    // nothing and are skipped.
    row[4] = 0.9f;
    row[5] = 0.9f;
  }
}

// One confident, trackable person.
void one_pose(std::int64_t, std::vector<std::vector<float>>& out) {
  out.assign(1, std::vector<float>(hx::vision::kMoveNetOutputValues, 0.0f));
  float* row = out[0].data();
  // Seventeen keypoints of y, x and score fill the first 51 values; the box and its score follow
  // them.
  for (int k = 0; k < 17; ++k) {
    row[3 * k] = 0.5f;
    row[3 * k + 1] = 0.5f;
    row[3 * k + 2] = 0.9f;
  }
  // The box is stored as top, left, bottom, right, so this person is 0.2 wide and 0.6 high.
  row[51] = 0.2f, row[52] = 0.4f, row[53] = 0.8f, row[54] = 0.6f, row[55] = 0.9f;
}

// The call logs live here and the runners only point at them, because the worker takes ownership
// of the runners and the tests read the logs after it has returned.
struct Harness {
  std::vector<FakeRunner::Call> yolox_calls, pose_calls;
  std::vector<ObjectWorkerOutput> results;
  hx::CancelFlag cancel;
  SharedCounters counters;
  // Index of the object model call that is to fail, counted from 0; empty means none fails.
  std::optional<std::size_t> yolox_fail_on;
  std::function<void(std::int64_t, std::vector<std::vector<float>>&)> pose_answer = one_pose;

  // Queues the items, closes both queues and runs the worker on this thread.
  void run(std::vector<ObjectWorkItem> control, std::vector<ObjectWorkItem> base) {
    // Nothing receives until all items are queued, so a test must not put more than 64 in either
    // queue.
    auto [ctl_tx, ctl_rx] = hx::make_channel<ObjectWorkItem>(64);
    auto [base_tx, base_rx] = hx::make_channel<ObjectWorkItem>(64);
    auto [res_tx, res_rx] = hx::make_unbounded_channel<ObjectWorkerOutput>();
    for (auto& i : control) ASSERT_TRUE(ctl_tx.send(std::move(i)));
    for (auto& i : base) ASSERT_TRUE(base_tx.send(std::move(i)));
    // With both senders gone the worker ends once the queues are empty; otherwise it would wait
    // for more on this same thread.
    ctl_tx.reset();
    base_tx.reset();
    auto yolox = std::make_unique<FakeRunner>();
    yolox->answer = one_object_per_image;
    yolox->calls = &yolox_calls;
    yolox->fail_on = yolox_fail_on;
    auto pose = std::make_unique<FakeRunner>();
    pose->answer = pose_answer;
    pose->calls = &pose_calls;
    // The fake scores the first class, so its objects come out labelled "person".
    auto labels = std::make_shared<std::vector<std::string>>(80, "thing");
    (*labels)[0] = "person";
    // The result sender moves into the worker and is gone when it returns, which is what ends the
    // loop below.
    run_object_pose_worker({std::move(res_tx), std::move(ctl_rx), std::move(base_rx), std::move(yolox), std::move(pose),
                            labels, cancel, counters});
    while (auto r = res_rx.recv()) results.push_back(std::move(*r));
  }
};

ObjectWorkItem base_item(std::uint32_t w = 640, std::uint32_t h = 480) {
  return ObjectFrameJob{ObjectFramePermit(hx::Sender<FramePermitToken>()), frame(w, h)};
}
// The pixel rectangle and the normalised box name the same region, the right half of a 1280 x 640
// frame, and have to agree: one selects the pixels, the other maps detections back.
ObjectWorkItem tile_item(std::uint64_t index) {
  return ObjectTileJob{frame(1280, 640), index, PixelRect{640, 0, 640, 640}, NormalizedBox{0.5f, 0, 0.5f, 1}};
}
// The 10 and the 5 are durations that the worker adds up to 15 ms; the 2 is the recovery pass
// count it hands back unchanged.
ObjectWorkItem sample_item(std::vector<ObjectDetection> detections = {}, bool scene_cut = false,
                           std::uint8_t value = 90) {
  ObjectSampleRequest r{ObjectFramePermit(hx::Sender<FramePermitToken>()),
                        frame(64, 36, scene_cut, value),
                        std::move(detections),
                        10,
                        5,
                        2,
                        VisionDevice::Cpu};
  return r;
}

template <class... I>
std::vector<ObjectWorkItem> items(I... i) {
  std::vector<ObjectWorkItem> v;
  (v.push_back(std::move(i)), ...);
  return v;
}

std::vector<char> kinds(const std::vector<ObjectWorkerOutput>& results) {
  std::vector<char> k;
  // The letters follow the order of the variant's alternatives: base, tile, sample, error.
  // Reordering the variant changes what they mean.
  for (const auto& r : results) k.push_back("BTSE"[r.index()]);
  return k;
}

TEST(ObjectWorker, NineQueuedFramesMakeABatchOfEightAndOneOfOne) {
  Harness h;
  std::vector<ObjectWorkItem> base;
  for (int i = 0; i < 9; ++i) base.push_back(base_item());
  h.run({}, std::move(base));
  ASSERT_EQ(h.yolox_calls.size(), 2u);
  EXPECT_EQ(h.yolox_calls[0].shape[0], 8);
  EXPECT_EQ(h.yolox_calls[1].shape[0], 1);
  ASSERT_EQ(h.results.size(), 9u);
  for (const auto& r : h.results) EXPECT_EQ(std::get<ObjectBaseResult>(r).detections.size(), 1u);
  // An image has 80 * 80 + 40 * 40 + 20 * 20 = 8400 rows, and one of them holds the object.
  EXPECT_EQ(h.counters.workers->get(WorkerCounter::YoloxSkippedRows), 9u * 8399);
}

TEST(ObjectWorker, TheControlQueueIsServedFirstAndASampleEndsATileBatch) {
  Harness h;
  h.run(items(tile_item(1), tile_item(2), sample_item(), tile_item(3)), items(base_item(), base_item()));
  // Tile 3 could have shared a batch with tiles 1 and 2, but the sample between them is answered
  // first, so control items keep their order. The base frames wait until that queue is drained.
  EXPECT_EQ(kinds(h.results), (std::vector<char>{'T', 'T', 'S', 'T', 'B', 'B'}));
  ASSERT_EQ(h.yolox_calls.size(), 3u);
  // Two images already use the batch of eight, with unused slots; a single image uses the batch of
  // one.
  EXPECT_EQ(h.yolox_calls[0].shape[0], 8);  // tiles 1 and 2
  EXPECT_EQ(h.yolox_calls[1].shape[0], 1);  // tile 3
  EXPECT_EQ(h.yolox_calls[2].shape[0], 8);  // both frames
  const auto& t = std::get<ObjectTileResult>(h.results[0]);
  EXPECT_EQ(t.index, 1u);
  // The tile's box (80, 80, 8, 8 of 640) lands in the right half of the frame.
  ASSERT_EQ(t.detections.size(), 1u);
  // 80 / 640 is 0.125; halved and shifted by 0.5 it becomes 0.5625 of the frame.
  EXPECT_NEAR(t.detections[0].box.x, 80.0f / 640 * 0.5f + 0.5f, 1e-6);
  EXPECT_NEAR(t.detections[0].box.width, 8.0f / 640 * 0.5f, 1e-6);
  const auto& s = std::get<ObjectSampleResult>(h.results[2]);
  EXPECT_EQ(s.duration_ms, 15u);
  EXPECT_EQ(s.recovery_passes, 2u);
}

TEST(ObjectWorker, PosesRunOnTheirCadence) {
  // The two detections pin the gate: 0.25 itself counts as a person and 0.24 does not. The capital
  // letter shows that the label's case is ignored.
  const ObjectDetection person{std::nullopt, "Person", {0.1f, 0.1f, 0.2f, 0.5f}, "yolox", 0.25f, std::nullopt};
  const ObjectDetection faint{std::nullopt, "person", {0.1f, 0.1f, 0.2f, 0.5f}, "yolox", 0.24f, std::nullopt};
  struct Case {
    const char* what;
    std::vector<ObjectDetection> detections;
    std::optional<std::size_t> scene_cut;
    std::vector<std::size_t> runs;
  } cases[] = {
      {"a person in every sample", {person}, std::nullopt, {0, 5, 10}},
      {"nobody", {}, std::nullopt, {0, 3, 6, 9}},
      {"a person below 0.25 is nobody", {faint}, std::nullopt, {0, 3, 6, 9}},
      {"a scene cut adds a run", {person}, 7, {0, 5, 7, 10}},
  };
  // The cut at sample 7 adds a run without moving the rhythm: the next one is still at 10, not
  // five samples later at 12.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    std::vector<ObjectWorkItem> samples;
    // An empty optional equals no index, so cases without a cut pass false throughout.
    for (std::size_t i = 0; i < 11; ++i) samples.push_back(sample_item(c.detections, c.scene_cut == i));
    h.run(std::move(samples), {});
    ASSERT_EQ(h.results.size(), 11u);
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < 11; ++i)
      if (!std::get<ObjectSampleResult>(h.results[i]).poses.empty()) runs.push_back(i);
    EXPECT_EQ(runs, c.runs);
    // Counting calls as well as poses shows that the model was not run in between, rather than run
    // and its output dropped.
    EXPECT_EQ(h.pose_calls.size(), c.runs.size());
    EXPECT_EQ(h.counters.workers->get(WorkerCounter::PosePasses), c.runs.size());
    EXPECT_EQ(h.pose_calls[0].shape, (std::vector<std::int64_t>{1, 512, 512, 3}));
  }
}

TEST(ObjectWorker, MotionNeedsAPreviousSampleOfTheSameSizeAndNoSceneCut) {
  Harness h;
  ObjectWorkItem moved = sample_item();
  {
    // Works on a copy of the frame, so the request gets a new job with a 4 x 4 block brightened
    // from 90 to 250.
    auto f = std::make_shared<FrameJob>(*std::get<ObjectSampleRequest>(moved).frame);
    for (int y = 16; y < 20; ++y)
      for (int x = 32; x < 36; ++x)
        for (int k = 0; k < 3; ++k) f->pixels[(y * 64 + x) * 3 + k] = 250;
    std::get<ObjectSampleRequest>(moved).frame = f;
  }
  // The third frame lacks the bright block, so its pixels do differ from the second; the scene cut
  // alone suppresses the motion.
  h.run(items(sample_item(), std::move(moved), sample_item({}, true)), {});
  ASSERT_EQ(h.results.size(), 3u);
  EXPECT_FALSE(std::get<ObjectSampleResult>(h.results[0]).motion);
  EXPECT_TRUE(std::get<ObjectSampleResult>(h.results[1]).motion);
  EXPECT_FALSE(std::get<ObjectSampleResult>(h.results[2]).motion);
}

TEST(ObjectWorker, AFailureStopsTheWorkerOnceWithOneErrorResult) {
  struct Case {
    const char* what;
    bool yolox_fails;
    const char* message;
  } cases[] = {{"object model", true, "scripted failure"},
               {"pose output length", false, "tensor_contract_mismatch: invalid MoveNet output length"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    if (c.yolox_fails)
      h.yolox_fail_on = 0;
    else
      h.pose_answer = [](std::int64_t, auto& out) { out.assign(1, std::vector<float>(335, 0.0f)); };
    // The sample comes first in the control queue. With a failing object model it is still
    // answered and the tile then fails; with a bad pose output the sample itself fails and the
    // tile is never reached. The 335 values are one short of the 336 expected.
    h.run(items(sample_item(), tile_item(1)), items(base_item(), base_item()));
    if (c.yolox_fails) {
      EXPECT_EQ(kinds(h.results), (std::vector<char>{'S', 'E'}));
    } else {
      EXPECT_EQ(kinds(h.results), (std::vector<char>{'E'}));
    }
    EXPECT_EQ(std::get<ObjectWorkerError>(h.results.back()).error.text, c.message);
    EXPECT_TRUE(h.cancel.is_cancelled());
    EXPECT_LE(h.yolox_calls.size(), 1u);
  }
}

TEST(YoloxBatch, PlacesFramesAtTheTopLeftOnTheFillValueAndChecksTheOutput) {
  std::vector<FakeRunner::Call> calls;
  auto fake = std::make_unique<FakeRunner>();
  fake->calls = &calls;
  // The state takes ownership of the runner; this pointer stays valid as long as the state lives
  // and lets each case swap the answer.
  FakeRunner* runner = fake.get();
  YoloxBatchState state(std::move(fake));
  auto [tx, rx] = hx::make_unbounded_channel<ObjectWorkerOutput>();
  hx::CancelFlag cancel;
  SharedCounters counters;
  std::vector<std::string> labels(80, "thing");

  runner->answer = one_object_per_image;
  std::vector<ObjectWorkItem> batch;
  batch.push_back(base_item(1920, 1080));
  ASSERT_TRUE(evaluate_yolox_batch(batch, state, labels, tx, cancel, counters));
  ASSERT_EQ(calls.size(), 1u);
  // A reference into the call log, to be used before the next evaluation, which may grow the
  // vector and move its entries.
  const auto& in = calls[0].input;
  ASSERT_EQ(in.size(), hx::vision::kDetectorSlotValues);
  // Scaled by 640 / 1920, the frame becomes 640 x 360. Row 359 is therefore its last row and row
  // 360 the first one of fill.
  EXPECT_EQ(in[359 * 640 + 639], 90.0f);
  EXPECT_EQ(in[360 * 640], 114.0f);
  EXPECT_FLOAT_EQ(state.transforms[0].scale, 0.33333334f);
  EXPECT_EQ(state.transforms[0].source_width, 1920u);

  // One image gives 8400 * 85 = 714000 values, and two frames run as a batch of eight. The last
  // case drops one row of 85 per image: it still divides by eight, so the decoder has to catch it.
  struct Case {
    const char* what;
    std::function<void(std::int64_t, std::vector<std::vector<float>>&)> answer;
    const char* message;
  } cases[] = {
      {"two outputs", [](std::int64_t, auto& o) { o.assign(2, std::vector<float>(8 * 714000)); },
       "YOLOX output count changed"},
      {"a length not divisible by 8", [](std::int64_t, auto& o) { o.assign(1, std::vector<float>(8 * 714000 + 1)); },
       "YOLOX output is not divisible by the batch size"},
      {"a short image", [](std::int64_t, auto& o) { o.assign(1, std::vector<float>(8 * 713915)); },
       "tensor_contract_mismatch: invalid YOLOX output or label count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner->answer = c.answer;
    // A new flag for each case, since a flag set by an earlier failure would make the check below
    // pass by itself.
    hx::CancelFlag fresh;
    std::vector<ObjectWorkItem> two;
    two.push_back(base_item());
    two.push_back(base_item());
    EXPECT_FALSE(evaluate_yolox_batch(two, state, labels, tx, fresh, counters));
    EXPECT_TRUE(fresh.is_cancelled());
  }
  std::vector<ObjectWorkItem> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(base_item());
  EXPECT_FALSE(evaluate_yolox_batch(nine, state, labels, tx, cancel, counters));
  // The test's own sender must go too, or the loop below would never end. The channel also holds
  // the results of the first, successful batch, hence the filter.
  tx.reset();
  std::vector<std::string> messages;
  while (auto r = rx.recv())
    if (auto* e = std::get_if<ObjectWorkerError>(&*r)) messages.push_back(e->error.text);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"YOLOX output count changed", "YOLOX output is not divisible by the batch size",
                                      "tensor_contract_mismatch: invalid YOLOX output or label count",
                                      "Invalid YOLOX batch size 9"}));
}

// Labels must match as a whole apart from letter case, so "persons" does not count.
TEST(ObjectWorker, BestPersonBoxTakesTheLaterOfEqualScores) {
  auto det = [](const char* label, float score, float x) {
    return ObjectDetection{std::nullopt, label, {x, 0, 0.1f, 0.1f}, "yolox", score, std::nullopt};
  };
  struct Case {
    std::vector<ObjectDetection> detections;
    std::optional<float> x;
  } cases[] = {
      {{det("person", 0.8f, 0.1f), det("person", 0.8f, 0.2f)}, 0.2f},
      {{det("person", 0.69f, 0.1f), det("Person", 0.7f, 0.3f)}, 0.3f},
      {{det("persons", 0.9f, 0.1f)}, std::nullopt},
      {{det("ball", 0.9f, 0.1f)}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = best_person_box(c.detections);
    ASSERT_EQ(b.has_value(), c.x.has_value());
    if (b) { EXPECT_EQ(b->x, *c.x); }
  }
}

}  // namespace
