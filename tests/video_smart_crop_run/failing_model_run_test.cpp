// Whole runs through ONNX Runtime on the generated models, each with one
// model or the label file spoilt: the run ends with the worker's error, and
// no spool folder (which holds the faces found in the user's video) is left
// in the temporary folder.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/onnx_models.h"
#include "support/recording_view.h"
#include "support/test_support.h"
#include "video/smart_crop/pipeline/analysis_run.h"

namespace hx::video {
namespace {
namespace fs = std::filesystem;

void write_labels(const fs::path& file, int count) {
  std::ofstream labels(file);
  labels << "person\n";
  for (int i = 1; i < count; ++i) labels << "class" << i << "\n";
}

// The first bytes of a model only: no runtime can read it.
void truncate_copy(const fs::path& from, const fs::path& to) {
  const std::string bytes = test::read_file(from);
  test::write_file(to, bytes.substr(0, bytes.size() / 3));
}

TEST(FailingModelRun, EveryWorkerFailureEndsTheRunAndRemovesTheSpool) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "real sessions under ThreadSanitizer take minutes; the normal build runs it";
#endif
  const fs::path& generated = test::generated_models();
  ASSERT_FALSE(generated.empty());
  test::TempDir media;
  // 6 s at 10 fps: 30 samples, more than a queue holds, so the face worker
  // also gets batches of several images.
  const auto made = test::run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                       "-i", "testsrc=s=160x90:r=10:d=6", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                       (media / "clip.mp4").string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  test::ScopedEnv backend("HALVEX_VISION_BACKEND", "ort");

  struct Case {
    const char* name;
    std::function<void(const VisionModelFiles&)> spoil;
    const char* code;
    const char* message_start;
  } cases[] = {
      {"broken face model", [&](const VisionModelFiles& f) { truncate_copy(generated / "face.onnx", f.face); },
       "cpu_session_failed", "ORT session: "},
      {"broken pose model", [&](const VisionModelFiles& f) { truncate_copy(generated / "movenet.onnx", f.pose); },
       "cpu_session_failed", "ORT session: "},
      {"broken object model", [&](const VisionModelFiles& f) { truncate_copy(generated / "yolox.onnx", f.yolox); },
       "cpu_session_failed", "ORT session: "},
      {"face model of batch 1",
       [&](const VisionModelFiles& f) {
         fs::copy_file(generated / "face_batch_one.onnx", f.face, fs::copy_options::overwrite_existing);
       },
       "evaluation_failed", "ORT evaluation failed: "},
      {"79 labels", [](const VisionModelFiles& f) { write_labels(f.labels, 79); }, "tensor_contract_mismatch",
       "tensor_contract_mismatch: invalid YOLOX output or label count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir resources, temp;
    const VisionModelFiles files = vision_model_files(resources.path());
    fs::create_directories(files.folder);
    fs::copy_file(generated / "face.onnx", files.face);
    fs::copy_file(generated / "yolox.onnx", files.yolox);
    fs::copy_file(generated / "movenet.onnx", files.pose);
    write_labels(files.labels, 80);
    c.spoil(files);

    auto view = std::make_shared<test::RecordingView>();
    AnalysisRunInput in;
    in.end_time = 6.0;
    in.resource_dir = resources.path();
    in.options.temp_dir = temp.path();
    in.context = new_native_job_context(view, "frontend", "analysis-1", in.cancel);
    in.file_path = (media / "clip.mp4").string();
    auto out = run_analysis_pipeline(in);
    ASSERT_FALSE(out);
    EXPECT_EQ(std::string_view(out.error().code), c.code) << out.error().text;
    EXPECT_TRUE(out.error().text.starts_with(c.message_start)) << out.error().text;
    EXPECT_TRUE(out.error().fatal);
    // The run got as far as its spool folder; nothing of it is left.
    const fs::path root = temp / kSpoolRootName;
    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root)) << fs::directory_iterator(root)->path();
  }
}

}  // namespace
}  // namespace hx::video
