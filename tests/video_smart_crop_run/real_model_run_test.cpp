// A whole analysis of Megamind.avi with the shared SCRFD face model and the
// generated object and pose models. Skipped when the shared files are absent.
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/onnx_models.h"
#include "support/recording_view.h"
#include "support/test_support.h"
#include "video/smart_crop/pipeline/analysis_run.h"

namespace hx::video {
namespace {
namespace fs = std::filesystem;

// The shared face model takes one image at a time: a batch is evaluated image
// by image and the outputs laid out as the batched contract has them (rows of
// every cell and anchor, images innermost).
class OneImageAtATime final : public vision::ModelRunner {
 public:
  explicit OneImageAtATime(std::unique_ptr<vision::ModelRunner> inner) : inner_(std::move(inner)) {}
  vision::VisionResult<void> run(std::span<const std::int64_t> shape, std::span<const float> input,
                                 std::vector<std::vector<float>>& out) override {
    // The batch size comes from the shape alone and divides the input evenly, so it must not be
    // zero and the shape needs four entries.
    const std::size_t batch = static_cast<std::size_t>(shape[0]);
    const std::size_t per_image = input.size() / batch;
    const std::array<std::int64_t, 4> one{1, shape[1], shape[2], shape[3]};
    // Whatever a previous call left in the nine outputs is dropped here. Outputs 0 to 2 have rows
    // of one value, 3 to 5 rows of four, and 6 to 8 rows of ten.
    out.assign(9, {});
    for (std::size_t b = 0; b < batch; ++b) {
      // The input slice is a view without a copy. An error on one image ends the whole batch and
      // leaves the outputs partly filled, so a caller must not read them after a failure.
      if (auto r = inner_->run(one, input.subspan(b * per_image, per_image), single_); !r) return r;
      for (std::size_t o = 0; o < 9; ++o) {
        const std::size_t width = o < 3 ? 1 : o < 6 ? 4 : 10;
        const std::size_t rows = single_[o].size() / width;
        // The resize takes effect for the first image. Later images find the same size as long as
        // the model gives equal output sizes, and the rows already placed stay where they are.
        out[o].resize(single_[o].size() * batch);
        for (std::size_t r = 0; r < rows; ++r) {
          const std::size_t cell = r / 2, anchor = r % 2;
          // With a batch of 3, row 5 of image 1 is cell 2, anchor 1, and goes to row (2 * 3 + 1) *
          // 2 + 1 = 15. In an output of width 4 that is offset 60. Rows 14 and 15 are the two
          // anchors of image 1, between those of images 0 and 2 for the same cell.
          const std::size_t to = ((cell * batch + b) * 2 + anchor) * width;
          std::copy_n(single_[o].begin() + r * width, width, out[o].begin() + to);
        }
      }
    }
    return {};
  }
  vision::VisionDevice device() const override { return inner_->device(); }

 private:
  std::unique_ptr<vision::ModelRunner> inner_;
  // Scratch outputs of the image just evaluated, overwritten by the next one. One runner must
  // therefore not run on two threads at once.
  std::vector<std::vector<float>> single_;
};

// Builds the normal runners and wraps the face one alone; object and pose runners see their
// batches unchanged.
struct RealRunners final : ModelRunnerFactory {
  std::unique_ptr<vision::ModelRunner> make(vision::VisionModelKind kind, const fs::path& model,
                                            std::optional<fs::path> half) override {
    auto runner = vision::make_model_runner(kind, model, std::move(half));
    if (kind == vision::VisionModelKind::Face) return std::make_unique<OneImageAtATime>(std::move(runner));
    return runner;
  }
};

// Missing shared files skip the test, while missing generated models fail it. The tracking check
// works on stretches of samples that contain a face, so a face that leaves the picture may come
// back under a new id.
TEST(RealModelRun, MegamindGivesFacesWithOneStableTrack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a real model under ThreadSanitizer takes minutes; the normal build runs it";
#endif
  auto weights = test::shared_model("scrfd_2.5g_kps.onnx");
  auto video = test::shared_model("Megamind.avi");
  if (!weights || !video) GTEST_SKIP() << "scrfd_2.5g_kps.onnx or Megamind.avi is not in the shared models folder";
  const fs::path& generated = test::generated_models();
  ASSERT_FALSE(generated.empty());
  test::TempDir resources, temp;
  const VisionModelFiles files = vision_model_files(resources.path());
  fs::create_directories(files.folder);
  // The generator writes straight to the face model path, so the models folder has to exist by
  // now.
  ASSERT_TRUE(test::run_model_generator({"--rename-face", weights->string(), files.face.string()}));
  fs::copy_file(generated / "yolox.onnx", files.yolox);
  fs::copy_file(generated / "movenet.onnx", files.pose);
  {
    // The inner scope closes the stream, which flushes the label file before the analysis reads
    // it.
    std::ofstream labels(files.labels);
    labels << "person\n";
    // Starting at 1 after the "person" line gives 80 labels in total, the last being class79.
    for (int i = 1; i < 80; ++i) labels << "class" << i << "\n";
  }
  test::ScopedEnv backend("HALVEX_VISION_BACKEND", "ort");

  auto view = std::make_shared<test::RecordingView>();
  NativeJobCancelFlag flag;
  RealRunners runners;
  AnalysisRunInput in;
  in.end_time = 12.0;
  in.resource_dir = resources.path();
  in.cancel = flag;
  in.options.temp_dir = temp.path();
  in.context = new_native_job_context(view, "frontend", "analysis-1", flag);
  in.file_path = video->string();
  // The input holds a plain pointer, so the factory has to outlive the run.
  in.runners = &runners;
  auto out = run_analysis_pipeline(in);
  ASSERT_TRUE(out) << out.error().code << ": " << out.error().text;

  std::string counts;
  std::size_t with_faces = 0;
  // Observed track ids of each run of samples with faces.
  std::vector<std::map<std::uint64_t, std::size_t>> runs(1);
  for (const json::Json& payload : test::job_payloads(*view)) {
    if (payload["phase"] != "inferencing") continue;
    for (const auto& sample : payload["subjectSamples"]) {
      const auto& faces = sample["autoflipFaces"];
      // One digit is added per sample, so the string length equals the number of samples as long
      // as no sample has ten or more faces. The comparison with samples_enqueued below relies on
      // that.
      counts += std::to_string(faces.size());
      if (!faces.empty()) ++with_faces;
      // A sample without faces closes the current stretch. Further empty samples add nothing
      // because the newest map is still empty: face counts 1, 1, 0, 0, 1 give two maps.
      if (faces.empty() && !runs.back().empty()) runs.emplace_back();
      // Predicted faces are left out of the track ids, though they do count as faces in the two
      // totals above.
      for (const auto& f : faces)
        if (!f.contains("predicted")) ++runs.back()[f["trackId"].get<std::uint64_t>()];
    }
  }
  std::cout << "faces per sample: " << counts << "\n";
  EXPECT_EQ(counts.size(), out->decoded.state.samples_enqueued);
  EXPECT_GT(with_faces, counts.size() / 2);
  // A new map is added only after the last one has an id, so the first map is empty exactly when
  // no observed face was reported at all. Without this check the loop below would pass on nothing.
  ASSERT_FALSE(runs.front().empty());
  // While the face stays in view it keeps one track.
  for (const auto& run : runs) EXPECT_LE(run.size(), 1u) << counts;
}

}  // namespace
}  // namespace hx::video
