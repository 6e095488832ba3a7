// The object policy over scripted channels: person continuity and its
// recovery passes, one sample at the worker at a time, merging and the end.
#include "video/smart_crop/workers/object_policy.h"

#include <gtest/gtest.h>

// g++ 12 reports moves of the result variant built in place here as reading
// uninitialised members (the members all have initialisers).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace hx::video {
namespace {

// The pixels stay empty, because these scripts feed in finished detections and no model reads the
// frame. The job travels by shared pointer, so a sample's base result and its answer can carry the
// same frame.
FrameRef frame(std::uint64_t index, double time, bool bucket, bool cut = false) {
  auto f = std::make_shared<FrameJob>();
  f->index = index;
  f->time = time;
  f->width = f->display_width = 1280;  // three tiles
  f->height = f->display_height = 640;
  f->face_bucket = bucket;
  f->scene_cut = cut;
  return f;
}

vision::ObjectDetection detection(std::string label, vision::NormalizedBox box, float score) {
  vision::ObjectDetection d;
  d.label = std::move(label);
  d.box = box;
  d.score = score;
  return d;
}

// The permit is built on an empty sender, so no token channel has to exist for a scripted result.
ObjectBaseResult base(FrameRef f, std::vector<vision::ObjectDetection> detections) {
  return {ObjectFramePermit(Sender<FramePermitToken>{}), std::move(detections), std::move(f), 10, VisionDevice::Cpu};
}

ObjectSampleResult answer(FrameRef f, std::uint64_t passes) {
  ObjectSampleResult r{ObjectFramePermit(Sender<FramePermitToken>{}), std::move(f)};
  r.recovery_passes = passes;
  return r;
}

// Takes the messages as a pack because a braced vector list would copy its elements, while the
// fold moves temporaries in. The comma fold runs left to right, so the policy receives them in the
// written order.
template <class... M>
std::vector<ObjectWorkerOutput> script(M&&... m) {
  std::vector<ObjectWorkerOutput> v;
  (v.emplace_back(std::forward<M>(m)), ...);
  return v;
}

struct PolicyRun {
  std::vector<ObjectWorkItem> control;
  std::vector<SpoolObjectResult> spooled;
  std::vector<VisionError> errors;
  bool cancelled = false;
};

// Runs the policy on the calling thread over messages that are all queued beforehand, then sorts
// its output by type. Results and errors land in separate vectors, so their order relative to each
// other is lost; the order within each is kept.
PolicyRun run_policy(std::vector<ObjectWorkerOutput> messages, bool disable = false) {
  auto [results_tx, results_rx] = make_unbounded_channel<ObjectWorkerOutput>();
  auto [spool_tx, spool_rx] = make_unbounded_channel<SpoolMessage>();
  auto [control_tx, control_rx] = make_unbounded_channel<ObjectWorkItem>();
  for (auto& m : messages) EXPECT_TRUE(results_tx.send(std::move(m)));
  // Closing the sender lets the policy run out of input. A script that stops early, such as two
  // base results with no answer and no ObjectBaseComplete, would otherwise leave it waiting.
  results_tx.reset();
  CancelFlag cancel;
  run_object_policy({std::move(results_rx), std::move(spool_tx), std::move(control_tx), cancel, disable});
  PolicyRun run;
  while (auto m = spool_rx.try_recv())
    if (auto* o = std::get_if<SpoolObjectResult>(&*m)) {
      run.spooled.push_back(std::move(*o));
    } else if (auto* e = std::get_if<VisionError>(&*m)) {
      run.errors.push_back(std::move(*e));
    }
  while (auto j = control_rx.try_recv()) run.control.push_back(std::move(*j));
  run.cancelled = cancel.is_cancelled();
  return run;
}

// 'T' for a tile job, then the sample's index and recovery passes for a request.
std::string shape(const PolicyRun& run) {
  std::string out;
  // The queue keeps the order of sending, so the string also shows that a sample's tile jobs went
  // out before its request: TTT[0:3] is three tiles, then sample 0 with three passes.
  for (const auto& item : run.control) {
    if (std::holds_alternative<ObjectTileJob>(item)) out += 'T';
    if (auto* r = std::get_if<ObjectSampleRequest>(&item))
      out += "[" + std::to_string(r->frame->index) + ":" + std::to_string(r->recovery_passes) + "]";
  }
  return out;
}

const vision::NormalizedBox kLeft{0.1f, 0.1f, 0.2f, 0.6f};
const vision::NormalizedBox kNear{0.15f, 0.1f, 0.2f, 0.6f};
const vision::NormalizedBox kFar{0.7f, 0.1f, 0.2f, 0.6f};

TEST(ObjectPolicy, PersonContinuityTrigger) {
  // The recovers flag describes the worker's side: it decides whether tile results are scripted
  // and how many passes the answer reports, so it has to agree with the tiles in the expected
  // string.
  struct Sample {
    double time;
    std::optional<vision::NormalizedBox> person;
    bool bucket;
    bool recovers;
    bool cut = false;
  };
  // The first and last scripts belong together: a second recovery 0.25 s after the last one is
  // refused without a cut, while a cut allows one after 0.2 s. The second script shows that a
  // first person outside a face bucket asks for no tiles.
  struct Script {
    const char* name;
    std::vector<Sample> samples;
    std::string expected;
    bool disable = false;
  } scripts[] = {
      {"0.0 first person, 1.0 continuous, 1.5 lost, 1.75 lost but not cooled",
       {{0.0, kLeft, true, true}, {1.0, kNear, false, false}, {1.5, {}, false, true}, {1.75, {}, false, false}},
       "TTT[0:3][1:0]TTT[2:3][3:0]"},
      {"a jump after a person was seen starts a recovery once cooled",
       {{0.0, kLeft, false, false}, {0.2, kLeft, false, false}, {1.0, kFar, false, true}},
       "[0:0][1:0]TTT[2:3]"},
      {"switched off: decided without tiles", {{0.0, {}, true, false}, {1.0, kLeft, false, false}}, "[0:0][1:0]", true},
      {"a scene cut re-arms 0.2 s after a decision",
       {{0.0, {}, true, true}, {0.2, {}, true, true, true}},
       "TTT[0:3]TTT[1:3]"},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    std::vector<ObjectWorkerOutput> messages;
    std::uint64_t i = 0;
    for (const Sample& sample : s.samples) {
      auto f = frame(i, sample.time, sample.bucket, sample.cut);
      std::vector<vision::ObjectDetection> found;
      if (sample.person) found.push_back(detection("person", *sample.person, 0.9f));
      // The detections are copied here, since the tile results below repeat them.
      messages.push_back(base(f, found));
      if (sample.recovers)
        for (int t = 0; t < 3; ++t) messages.push_back(ObjectTileResult{found, i, 2});
      messages.push_back(answer(f, sample.recovers ? 3 : 0));
      ++i;
    }
    // After the loop i equals the number of samples, which tells the policy how many base results
    // to expect.
    messages.push_back(ObjectBaseComplete{i});
    const PolicyRun run = run_policy(std::move(messages), s.disable);
    EXPECT_EQ(shape(run), s.expected);
    EXPECT_EQ(run.spooled.size(), s.samples.size());
  }
}

// Base results may arrive out of order, yet samples go to the worker by index, and the next one
// waits for the answer to the one before. That is why the first script, which holds no answer,
// ends with sample 0 alone.
TEST(ObjectPolicy, OneSampleAtTheWorkerAtATime) {
  auto f0 = frame(0, 0.0, false), f1 = frame(1, 0.2, false);
  // 1 then 0 arrive; with no answer for 0, 1 is never handed over.
  PolicyRun run = run_policy(script(base(f1, {}), base(f0, {})));
  EXPECT_EQ(shape(run), "[0:0]");
  run = run_policy(script(base(f1, {}), base(f0, {}), answer(f0, 0), answer(f1, 0), ObjectBaseComplete{2}));
  EXPECT_EQ(shape(run), "[0:0][1:0]");
  ASSERT_EQ(run.spooled.size(), 2u);
  EXPECT_EQ(run.spooled[1].index, 1u);
  // Count 0 ends at once; a stray tile is dropped.
  run =
      run_policy(script(ObjectTileResult{{detection("car", kLeft, 0.9f)}, 0, 1}, ObjectBaseComplete{0}, base(f0, {})));
  // The base result queued after the count of 0 produces no request either, because the policy has
  // already ended.
  EXPECT_TRUE(run.control.empty());
}

TEST(ObjectPolicy, MergeKeepsTheBestOfEachLabelAndAtMostAHundred) {
  auto merged = merge_object_detections({detection("car", {0.0f, 0.0f, 0.5f, 0.5f}, 0.6f),
                                         detection("car", {0.0f, 0.0f, 0.5f, 0.25f}, 0.8f),  // IoU 0.5
                                         detection("person", {0.0f, 0.0f, 0.5f, 0.5f}, 0.7f)});
  // The 0.8 car replaces the 0.6 car it overlaps. The person has exactly the box of the weaker car
  // and still survives, because overlap is judged within a label.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_FLOAT_EQ(merged[0].score, 0.8f);
  EXPECT_EQ(merged[1].label, "person");

  // Boxes 0.005 wide start 0.006 apart, so none overlap and the limit alone removes any. Scores
  // run from 0 to 0.149; keeping the best hundred leaves 0.050 to 0.149, which makes 0.050 the
  // last.
  std::vector<vision::ObjectDetection> many;
  for (int i = 0; i < 150; ++i)
    many.push_back(detection("car", {0.006f * i, 0.0f, 0.005f, 0.005f}, 0.001f * static_cast<float>(i)));
  merged = merge_object_detections(std::move(many));
  ASSERT_EQ(merged.size(), 100u);
  EXPECT_FLOAT_EQ(merged.back().score, 0.050f);
}

// The detector's name becomes the record's detector source; a name the spool
// cannot write stops the policy before that sample's record, like a storage
// failure, and the samples before it stay written.
TEST(ObjectPolicy, DetectorNamesBecomeSpoolSources) {
  // An empty name is accepted and gives a record without a source, unlike an unknown name, which
  // is an error.
  struct Case {
    const char* name;
    std::optional<DetectorSource> source;
  } known[] = {{"yolox", DetectorSource::YoloX}, {"pose", DetectorSource::Pose}, {"", std::nullopt}};
  for (const Case& c : known) {
    SCOPED_TRACE(c.name);
    auto f = frame(0, 0.0, false);
    ObjectSampleResult done = answer(f, 0);
    done.detections.push_back(detection("person", kLeft, 0.9f));
    done.detections.back().detector_source = c.name;
    const PolicyRun run = run_policy(script(base(f, {}), std::move(done), ObjectBaseComplete{1}));
    ASSERT_EQ(run.spooled.size(), 1u);
    ASSERT_EQ(run.spooled[0].detections.size(), 1u);
    EXPECT_EQ(run.spooled[0].detections[0].detector_source, c.source);
    EXPECT_EQ(run.spooled[0].detections[0].label, "person");
    EXPECT_TRUE(run.errors.empty());
  }
  for (std::string bad : {"yoloX", "YOLOX", "face"}) {
    SCOPED_TRACE(bad);
    // The bad name sits in the middle sample: sample 0 must already be written, and sample 2 must
    // not be, although its answer is waiting in the queue.
    auto f0 = frame(0, 0.0, false), f1 = frame(1, 0.2, false), f2 = frame(2, 0.4, false);
    ObjectSampleResult second = answer(f1, 0);
    second.detections.push_back(detection("person", kLeft, 0.9f));
    second.detections.back().detector_source = bad;
    const PolicyRun run = run_policy(script(base(f0, {}), base(f1, {}), base(f2, {}), answer(f0, 0), std::move(second),
                                            answer(f2, 0), ObjectBaseComplete{3}));
    ASSERT_EQ(run.spooled.size(), 1u);
    EXPECT_EQ(run.spooled[0].index, 0u);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0], (VisionError{"Unknown detector source while writing analysis spool: " + bad,
                                          "analysis_storage_failed", true}));
    EXPECT_TRUE(run.cancelled);
  }
}

// The worker's error leaves its wrapper and reaches the spool channel as a plain VisionError, the
// same type a storage failure uses.
TEST(ObjectPolicy, AWorkerErrorIsForwardedAndCancels) {
  auto [results_tx, results_rx] = make_unbounded_channel<ObjectWorkerOutput>();
  auto [spool_tx, spool_rx] = make_unbounded_channel<SpoolMessage>();
  auto [control_tx, control_rx] = make_unbounded_channel<ObjectWorkItem>();
  ASSERT_TRUE(results_tx.send(ObjectWorkerError{{"boom", vision::codes::kEvaluationFailed, true}}));
  CancelFlag cancel;
  run_object_policy({std::move(results_rx), std::move(spool_tx), std::move(control_tx), cancel, false});
  EXPECT_TRUE(cancel.is_cancelled());
  auto m = spool_rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<VisionError>(*m).text, "boom");
}

}  // namespace
}  // namespace hx::video
