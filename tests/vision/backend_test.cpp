// Opening the three model kinds on the real ONNX Runtime with generated
// models of their exact contracts, the backend choice, and the log lines.

#include "vision/backend.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "infra/onnx/runtime.h"
#include "support/log_capture.h"
#include "support/onnx_models.h"
#include "support/test_support.h"
#include "vision/contracts.h"
#include "vision/face.h"
#include "vision/input.h"
#include "vision/movenet.h"
#include "vision/yolox.h"

namespace {

namespace fs = std::filesystem;
using namespace hx::vision;

// The whole value is compared without trimming, so a space on either side or a missing letter
// refuses it. A null pointer stands for an unset variable and is accepted as input.
TEST(VisionBackend, OnlyOrtInAnyLetterCaseSelectsOnnxRuntime) {
  struct Case {
    const char* value;
    bool ort;
  } cases[] = {{"ort", true},   {"ORT", true}, {"Ort", true},    {"oRt", true}, {"onnx", false},     {"ort ", false},
               {" ort", false}, {"", false},   {nullptr, false}, {"or", false}, {"\xff\x72t", false}};
  for (const auto& c : cases) EXPECT_EQ(ort_backend_requested(c.value), c.ort) << (c.value ? c.value : "(unset)");
}

TEST(VisionBackend, ErrorTextsAndDeviceNames) {
  EXPECT_EQ(vision_error("MTA initialization failed: x", codes::kCpuSessionFailed).display(),
            "cpu_session_failed: MTA initialization failed: x");
  EXPECT_EQ(kind_text(VisionModelKind::YoloX), "YoloX");
  EXPECT_EQ(device_name(VisionDevice::DirectXHighPerformance), "DirectXHighPerformance");
  EXPECT_EQ(device_record_text(VisionDevice::Cpu), "cpu");
  // The marker goes in front of the extension, so the file keeps its .onnx ending.
  EXPECT_EQ(half_precision_path("/m/scrfd_10g_bnkps.onnx"), "/m/scrfd_10g_bnkps.fp16.onnx");
  hx::test::TempDir dir;
  EXPECT_FALSE(usable_half_precision(dir / "absent.fp16.onnx"));
  EXPECT_FALSE(usable_half_precision(dir.path())) << "a folder is not a model file";
}

class VisionOpen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(models().empty()) << "the model generator failed"; }
  static const fs::path& models() { return hx::test::generated_models(); }

  // The request views the caller's shape and input rather than copying them, so both vectors must
  // outlive it. Values changed in place before the open are seen by the model; a vector that is
  // resized has to be assigned to the request again.
  static OpenRequest request(VisionModelKind kind, const fs::path& file, std::vector<std::int64_t>& shape,
                             std::vector<float>& input, std::int64_t batch) {
    const auto& c = contract(kind);
    shape.assign(c.input_shape.begin(), c.input_shape.end());
    // The contract's first dimension is replaced by the wanted batch size; the input is then sized
    // to match, values per image times batch.
    shape[0] = batch;
    input.assign(values_per_image(c) * static_cast<std::size_t>(batch), 0.25f);
    return {
        kind,  file, std::nullopt, c.input_name, std::vector<std::string>(c.output_names.begin(), c.output_names.end()),
        shape, input};
  }
};

TEST_F(VisionOpen, FaceModelOpensOnTheCpuAfterBothFallbacksAndDecodesBatchesOfOneAndEight) {
  hx::test::LogCapture logs;
  for (std::int64_t batch : {1, 8}) {
    std::vector<std::int64_t> shape;
    std::vector<float> input;
    std::vector<std::vector<float>> outputs;
    auto model =
        open_vision_model(request(VisionModelKind::Face, models() / "face.onnx", shape, input, batch), outputs);
    ASSERT_TRUE(model) << model.error().display();
    EXPECT_EQ(model->device(), VisionDevice::Cpu);
    ASSERT_EQ(outputs.size(), 9u);
    // SCRFD has two anchors per cell. At stride 8 that is 2 * 80 * 80 scores per image; at stride
    // 32 each anchor has five keypoints of x and y, hence 20 * 20 * 20.
    EXPECT_EQ(outputs[0].size(), 2u * batch * 80 * 80);
    EXPECT_EQ(outputs[8].size(), 20u * batch * 20 * 20);
    for (std::uint32_t b = 0; b < batch; ++b)
      ASSERT_TRUE(decode_scrfd(outputs, static_cast<std::uint32_t>(batch), b, {1, 0, 0, 640, 640}));

    // A later batch goes through the same buffers.
    const float* first = outputs[3].data();
    ASSERT_TRUE(model->evaluate(shape, input, outputs));
    EXPECT_EQ(outputs[3].data(), first);
  }
  auto lines = logs.lines();
  auto count = [&](std::string_view text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  // Windows ML is tried once for the kind; later opens go straight to ONNX Runtime.
  EXPECT_EQ(count("WinML cannot run Face, falling back to ORT: directx_unavailable: "), 1);
  // At most one, since the note is given once per process and may have been logged before this
  // capture began.
  EXPECT_LE(count("Vision ORT DirectML unavailable, falling back to CPU: "), 1);
  EXPECT_EQ(count("Vision Face running on ORT device=Cpu"), 2);
  // The record of failed kinds is shared by the whole process but kept per kind: the face model's
  // fallback says nothing about the pose model.
  EXPECT_TRUE(OrtFallbackKinds::global().contains(VisionModelKind::Face));
  EXPECT_FALSE(OrtFallbackKinds::global().contains(VisionModelKind::Pose));
}

// Runs in a process of its own (started by the test below), where the first
// open is the first of the process.
TEST_F(VisionOpen, DirectmlNoteInAFreshProcess) {
  // In a normal run of the suite the variable is unset and the test skips, because earlier opens
  // would already have used up the note.
  if (!std::getenv("HALVEX_VISION_FRESH_PROCESS")) GTEST_SKIP() << "run by DirectmlMissingIsSaidOncePerProcessAtInfo";
  hx::test::LogCapture logs;
  // The same kind is opened twice and then another one, so a note repeated per open or per kind
  // would raise the count above one.
  for (auto [kind, file] :
       {std::pair{VisionModelKind::Face, "face.onnx"}, std::pair{VisionModelKind::Face, "face.onnx"},
        std::pair{VisionModelKind::Pose, "movenet.onnx"}}) {
    std::vector<std::int64_t> shape;
    std::vector<float> input;
    std::vector<std::vector<float>> outputs;
    ASSERT_TRUE(open_vision_model(request(kind, models() / file, shape, input, 1), outputs));
  }
  int info = 0, warn = 0;
  for (const auto& line : logs.tails()) {
    if (line.find("DirectML") == std::string::npos) continue;
    // Adds 1 when the line starts with the full prefix, which pins the module, the level and the
    // error code together.
    info += line.starts_with(
        "[app_lib::video::smart_crop::vision::ort_model][INFO] Vision ORT DirectML unavailable, falling back to "
        "CPU: cpu_session_failed: ORT session: ");
    warn += line.find("[WARN]") != std::string::npos;
  }
  // The parent test searches standard output for this exact text, so the two have to change
  // together.
  std::printf("DirectML lines: info %d warn %d\n", info, warn);
}

TEST(VisionBackendLog, DirectmlMissingIsSaidOncePerProcessAtInfo) {
  // Finds the running test binary through /proc, which ties this test to Linux.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter names the test above literally. After a rename it would match nothing and the child
  // could still exit with 0; the search for the printed line is what would then fail.
  const std::string command =
      "HALVEX_VISION_FRESH_PROCESS=1 '" + self + "' --gtest_filter=VisionOpen.DirectmlNoteInAFreshProcess 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // Closing the pipe waits for the child and returns its status, so a failed assertion in there
    // fails this test and shows the child's output.
    EXPECT_EQ(::pclose(pipe), 0) << out;
  }
  EXPECT_NE(out.find("DirectML lines: info 1 warn 0"), std::string::npos) << out;
}

TEST_F(VisionOpen, ObjectAndPoseModelsMeetTheirDecoders) {
  std::vector<std::string> labels(80, "thing");
  {
    std::vector<std::int64_t> shape;
    std::vector<float> input;
    std::vector<std::vector<float>> outputs;
    auto model = open_vision_model(request(VisionModelKind::YoloX, models() / "yolox.onnx", shape, input, 8), outputs);
    ASSERT_TRUE(model) << model.error().display();
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].size(), 8 * kYoloxFloatsPerImage);
    // The decoder is given the same counter for each image of the batch, so it is declared outside
    // the loop.
    std::uint64_t skipped = 0;
    for (std::size_t b = 0; b < 8; ++b)
      ASSERT_TRUE(decode_yolox_output(outputs, b, kYoloxFloatsPerImage, labels, {1, 0, 0, 640, 640}, skipped));
  }
  {
    std::vector<std::int64_t> shape;
    std::vector<float> input;
    std::vector<std::vector<float>> outputs;
    // The request is built first and the input filled afterwards, which works because the request
    // refers to this same buffer.
    auto req = request(VisionModelKind::Pose, models() / "movenet.onnx", shape, input, 1);
    // The stand-in model echoes its first 336 inputs divided by 512: one
    // confident person in the first row.
    std::fill(input.begin(), input.end(), 0.0f);
    // Each value is multiplied by 512 to undo the model's division, so 256 comes out as 0.5. Three
    // values for each of 17 keypoints end at index 50, and the box starts at 51.
    for (int k = 0; k < 17; ++k) {
      input[3 * k] = 256;      // y 0.5
      input[3 * k + 1] = 256;  // x 0.5
      input[3 * k + 2] = 0.9f * 512;
    }
    input[51] = 0.2f * 512;
    input[52] = 0.4f * 512;
    input[53] = 0.8f * 512;
    input[54] = 0.6f * 512;
    input[55] = 0.9f * 512;
    auto model = open_vision_model(req, outputs);
    ASSERT_TRUE(model) << model.error().display();
    // A 512 x 512 source fills the model's input exactly, with no scaling or padding, so the box
    // width stays 0.6 - 0.4 = 0.2.
    auto poses = decode_movenet_output(outputs, movenet_letterbox(512, 512), 512, 512);
    ASSERT_TRUE(poses) << poses.error().display();
    // The 336 outputs are six rows of 56 values. The five rows left at zero have no score and give
    // no pose.
    ASSERT_EQ(poses->size(), 1u);
    EXPECT_TRUE((*poses)[0].trackable);
    EXPECT_NEAR((*poses)[0].box.width, 0.2f, 1e-5);
  }
}

TEST_F(VisionOpen, BadFilesAndContractsAreVisionErrorsWithTheirCodes) {
  hx::test::TempDir dir;
  hx::test::write_file(dir / "garbage.onnx", "\x08\x01garbage that is no model");
  // The cases fail at successive stages: creating the session, evaluating with a wrong input name,
  // and finding the expected output. Each stage has its own text prefix, and the first two differ
  // in code as well.
  struct Case {
    const char* what;
    VisionModelKind kind;
    fs::path file;
    std::int64_t batch;
    const char* input_name;  // nullptr: the contract's
    const char* code;
    const char* prefix;
  } cases[] = {
      {"garbage file", VisionModelKind::Face, dir / "garbage.onnx", 1, nullptr, codes::kCpuSessionFailed,
       "ORT session: "},
      {"missing file", VisionModelKind::YoloX, dir / "missing.onnx", 1, nullptr, codes::kCpuSessionFailed,
       "ORT session: "},
      {"wrong input name", VisionModelKind::YoloX, models() / "yolox.onnx", 1, "input", codes::kEvaluationFailed,
       "ORT evaluation failed: "},
      {"another kind's model", VisionModelKind::Pose, models() / "yolox.onnx", 1, "images",
       codes::kTensorContractMismatch, "Missing output output_0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hx::test::LogCapture logs;
    std::vector<std::int64_t> shape;
    std::vector<float> input;
    std::vector<std::vector<float>> outputs;
    auto req = request(c.kind, c.file, shape, input, c.batch);
    // Replaced after the request is built, so the rest of the contract stays intact and the name
    // alone is wrong.
    if (c.input_name) req.input_name = c.input_name;
    // The object model gets its own input name and shape here, so that it evaluates and the
    // missing pose output is what fails. With the pose shape it would already fail on the input.
    if (c.kind == VisionModelKind::Pose) {  // the object model's input, the pose model's output
      shape = {1, 3, 640, 640};
      input.assign(kDetectorSlotValues, 0.0f);
      // Assigned again because the input has a new length and may have moved, and the request
      // would otherwise keep its old view.
      req.shape = shape;
      req.first_batch = input;
    }
    auto model = open_vision_model(req, outputs);
    ASSERT_FALSE(model);
    EXPECT_STREQ(model.error().code, c.code);
    EXPECT_TRUE(model.error().text.starts_with(c.prefix)) << model.error().text;
    EXPECT_TRUE(model.error().fatal);
    // The log line repeats kind and code, so a failed open can be traced from the log without the
    // returned error.
    EXPECT_TRUE(
        logs.contains(std::string("ORT fallback failed for ") + std::string(kind_text(c.kind)) + ": " + c.code + ": "));
  }
}

TEST_F(VisionOpen, TheEnvironmentSkipsTheWindowsMlAttempt) {
  // The mixed case value also shows that the letter case is ignored when it comes from the
  // environment. The override lasts for this scope.
  hx::test::ScopedEnv env("HALVEX_VISION_BACKEND", "Ort");
  hx::test::LogCapture logs;
  std::vector<std::int64_t> shape;
  std::vector<float> input;
  std::vector<std::vector<float>> outputs;
  auto model = open_vision_model(request(VisionModelKind::Pose, models() / "movenet.onnx", shape, input, 1), outputs);
  ASSERT_TRUE(model) << model.error().display();
  // Without the override the pose model would be tried on Windows ML first and log the fallback,
  // as the face model does above.
  EXPECT_FALSE(logs.contains("WinML cannot run"));
  EXPECT_TRUE(logs.contains("Vision Pose running on ORT device=Cpu"));
}

TEST_F(VisionOpen, AMissingRuntimeIsModelMissing) {
  // This process has not loaded the runtime yet: point every candidate away.
  if (hx::onnx::loaded_ort_library()) GTEST_SKIP() << "the runtime is already loaded in this process";
  hx::test::TempDir dir;
  // A text file under the library's name makes the loader fail on a path that exists.
  hx::test::write_file(dir / "libonnxruntime.so", "no library");
  hx::test::ScopedEnv env("HALVEX_ORT_DLL", (dir / "libonnxruntime.so").string());
  std::vector<std::int64_t> shape;
  std::vector<float> input;
  std::vector<std::vector<float>> outputs;
  auto model = open_vision_model(request(VisionModelKind::Face, models() / "face.onnx", shape, input, 1), outputs);
  ASSERT_FALSE(model);
  // The model file itself is present: the same code also covers a runtime that cannot be loaded,
  // and the text tells the two apart.
  EXPECT_STREQ(model.error().code, codes::kModelMissing);
  EXPECT_TRUE(model.error().text.starts_with("Failed to load ONNX Runtime: ")) << model.error().text;
}

}  // namespace
