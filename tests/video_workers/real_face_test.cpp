// The face worker on the real outputs of the shared SCRFD model (its outputs
// renamed to the contract's names) on messi5.jpg. Skipped when absent.

#include <gtest/gtest.h>

#include "support/jpeg_image.h"
#include "support/onnx_models.h"
#include "support/test_support.h"
#include "video/smart_crop/workers/face_worker.h"

namespace {

using namespace hx::video;

TEST(RealWeights, TheFaceWorkerFindsTheOneFaceOfThePhoto) {
  auto weights = hx::test::shared_model("scrfd_2.5g_kps.onnx");
  auto photo = hx::test::shared_model("messi5.jpg");
  if (!weights || !photo) GTEST_SKIP() << "scrfd_2.5g_kps.onnx or messi5.jpg is not in the shared models folder";
  hx::test::TempDir dir;
  ASSERT_TRUE(hx::test::run_model_generator({"--rename-face", weights->string(), (dir / "face.onnx").string()}));
  auto img = hx::test::decode_jpeg(*photo);
  ASSERT_TRUE(img);
  auto f = std::make_shared<FrameJob>();
  f->pixels.assign(img->rgb.begin(), img->rgb.end());
  f->width = img->width;
  f->height = img->height;

  auto [job_tx, job_rx] = make_job_queue<FaceJob>();
  auto [res_tx, res_rx] = hx::make_unbounded_channel<FaceWorkerResult>();
  ASSERT_TRUE(job_tx.send({FaceJobKind::Base, f, {}, 0, {}}));
  job_tx.reset();
  hx::CancelFlag cancel;
  run_face_worker({std::move(res_tx), std::move(job_rx),
                   hx::vision::make_model_runner(hx::vision::VisionModelKind::Face, dir / "face.onnx", std::nullopt),
                   cancel, SharedCounters{}});
  auto r = res_rx.recv();
  ASSERT_TRUE(r);
  if (auto* e = std::get_if<FaceWorkerError>(&*r)) FAIL() << e->error.code << ": " << e->error.text;
  const auto& base = std::get<FaceBaseResult>(*r);
  EXPECT_EQ(base.device, VisionDevice::Cpu);
  ASSERT_EQ(base.faces.size(), 1u);
  const auto& face = base.faces[0];
  // The best anchor scores about 0.8; the merged face carries the mean
  // score of its cluster, which lies between the gate and that best.
  EXPECT_GE(face.score, 0.5f);
  EXPECT_LE(face.score, 0.85f);
  const float w = static_cast<float>(img->width), h = static_cast<float>(img->height);
  EXPECT_NEAR(face.box.x * w, 225, 6);
  EXPECT_NEAR(face.box.y * h, 89, 6);
  EXPECT_NEAR((face.box.x + face.box.width) * w, 256, 6);
  EXPECT_NEAR((face.box.y + face.box.height) * h, 131, 6);
  ASSERT_EQ(face.keypoints.size(), 5u);
  for (const auto& k : face.keypoints) {
    EXPECT_GE(k.x, face.box.x);
    EXPECT_LE(k.x, face.box.x + face.box.width);
    EXPECT_GE(k.y, face.box.y);
    EXPECT_LE(k.y, face.box.y + face.box.height);
  }
  EXPECT_FALSE(res_rx.recv()) << "one result for one job";
}

}  // namespace
