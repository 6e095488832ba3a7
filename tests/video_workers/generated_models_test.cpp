// Both workers on the real runtime, opening the generated models of the
// three contracts lazily on their first batch.

#include <gtest/gtest.h>

#include "support/onnx_models.h"
#include "video/smart_crop/workers/face_worker.h"
#include "video/smart_crop/workers/object_worker.h"

namespace {

using namespace hx::video;
using hx::vision::VisionModelKind;

// A uniform grey frame: these tests check how many answers come back and of which kind, not what
// was detected.
FrameRef frame(std::uint32_t w, std::uint32_t h) {
  auto f = std::make_shared<FrameJob>();
  f->pixels.assign(static_cast<std::size_t>(w) * h * 3, 128);
  f->width = w;
  f->height = h;
  return f;
}

TEST(WorkersOnOnnxRuntime, OpenTheirModelsOnTheFirstBatchAndAnswerEveryJob) {
  const auto& models = hx::test::generated_models();
  ASSERT_FALSE(models.empty()) << "the model generator failed";
  hx::CancelFlag cancel;
  SharedCounters counters;
  {
    auto [tx, rx] = make_job_queue<FaceJob>();
    auto [res_tx, res_rx] = hx::make_unbounded_channel<FaceWorkerResult>();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send({FaceJobKind::Base, frame(1280, 720), {}, 0, {}}));
    // Closing the queue lets the worker return on this thread once the three jobs are answered.
    tx.reset();
    run_face_worker({std::move(res_tx), std::move(rx),
                     hx::vision::make_model_runner(VisionModelKind::Face, models / "face.onnx", std::nullopt), cancel,
                     counters});
    int results = 0;
    while (auto r = res_rx.recv()) {
      ASSERT_TRUE(std::holds_alternative<FaceBaseResult>(*r));
      ++results;
    }
    EXPECT_EQ(results, 3);
  }
  {
    // The room for 16 items matters because the jobs are sent before any worker reads; with less
    // room than jobs, send would block here.
    auto [ctl_tx, ctl_rx] = hx::make_channel<ObjectWorkItem>(16);
    auto [base_tx, base_rx] = hx::make_channel<ObjectWorkItem>(16);
    auto [res_tx, res_rx] = hx::make_unbounded_channel<ObjectWorkerOutput>();
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(base_tx.send(ObjectFrameJob{ObjectFramePermit(hx::Sender<FramePermitToken>()), frame(1280, 720)}));
    // Sent after the two frames but on the control channel, so the order checked below shows that
    // control work goes first.
    ASSERT_TRUE(ctl_tx.send(
        ObjectSampleRequest{ObjectFramePermit(hx::Sender<FramePermitToken>()), frame(1280, 720), {}, 0, 0, 0, {}}));
    // Both inputs have to be closed, or the worker would keep waiting for more work.
    ctl_tx.reset();
    base_tx.reset();
    run_object_pose_worker({std::move(res_tx), std::move(ctl_rx), std::move(base_rx),
                            hx::vision::make_model_runner(VisionModelKind::YoloX, models / "yolox.onnx", std::nullopt),
                            hx::vision::make_model_runner(VisionModelKind::Pose, models / "movenet.onnx", std::nullopt),
                            std::make_shared<std::vector<std::string>>(80, "thing"), cancel, counters});
    std::vector<std::size_t> kinds;
    while (auto r = res_rx.recv()) {
      // Stops with the worker's own code and text, which say more than a mismatch in the list of
      // kinds.
      if (auto* e = std::get_if<ObjectWorkerError>(&*r)) FAIL() << e->error.code << ": " << e->error.text;
      // Records which alternative of the output variant arrived: 2 for the sample's answer, 0 for
      // a frame's.
      kinds.push_back(r->index());
    }
    EXPECT_EQ(kinds, (std::vector<std::size_t>{2, 0, 0}));  // the sample first, then the two frames
    // One pass over three items: the pose model ran for one of them, not for every image.
    EXPECT_EQ(counters.workers->get(WorkerCounter::PosePasses), 1u);
  }
  // Neither worker may have raised the flag they share, as a failed model would.
  EXPECT_FALSE(cancel.is_cancelled());
}

}  // namespace
