/*
 * Runs small generated models through a session and checks the values, the reuse of output buffers
 * and the kind and text of each failure. The fixture supplies the model folder and opens sessions
 * on the CPU; the tests then call run with a name, a shape, flat values and the wanted output
 * names. The last two tests work as a pair: one starts this same program again to run only the
 * other, then checks that the child's models are gone.
 */
#include "infra/onnx/session.h"

#include <gtest/gtest.h>

#include <numeric>

#include "support/onnx_models.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hx::onnx::Failure;
using hx::onnx::Session;

class OrtSession : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test tries to open a model
  // that was never made.
  void SetUp() override { ASSERT_FALSE(models().empty()) << "the model generator failed"; }
  static const fs::path& models() { return hx::test::generated_models(); }
  static Session open(const char* file) {
    // The false leaves DirectML off; BadModelFilesAndTheMissingGpuProviderAreSessionErrors turns
    // it on and expects a refusal.
    auto s = Session::open(models() / file, false);
    EXPECT_TRUE(s) << s.error().text;
    return std::move(*s);
  }
};

TEST_F(OrtSession, IdentityEvaluatesBatchesOfOneAndEight) {
  auto s = open("identity.onnx");
  EXPECT_EQ(s.input_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(s.output_names(), std::vector<std::string>{"y"});
  const std::vector<std::string> names{"y"};
  for (std::int64_t batch : {1, 8}) {
    std::vector<float> in(static_cast<size_t>(batch) * 4);
    // Gives distinct values, 0.5, 1.5, 2.5 and 3.5 for a batch of one, so that swapped or repeated
    // elements would show. The model passes them through, which is why exact float comparison
    // works.
    std::iota(in.begin(), in.end(), 0.5f);
    std::vector<std::int64_t> shape{batch, 4};
    std::vector<std::vector<float>> out;
    auto r = s.run("x", shape, in, names, out);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], in) << "batch " << batch;
  }
}

// The caller owns the output vectors and hands them in again, so repeated evaluations of the same
// shape need no new allocation.
TEST_F(OrtSession, OutputVectorsKeepTheirAllocationFromCallToCall) {
  auto s = open("identity.onnx");
  const std::vector<std::string> names{"y"};
  std::vector<float> in(32, 1.0f);
  std::vector<std::int64_t> shape{8, 4};
  // Longer and shorter lists than the names are brought to one vector a name.
  for (size_t given : {0u, 3u}) {
    std::vector<std::vector<float>> out(given);
    ASSERT_TRUE(s.run("x", shape, in, names, out));
    EXPECT_EQ(out.size(), 1u);
  }
  std::vector<std::vector<float>> out;
  ASSERT_TRUE(s.run("x", shape, in, names, out));
  // Taken after a first run has sized the buffer to 32 values; the later runs have the same shape
  // and must write into that same memory.
  const float* data = out[0].data();
  const size_t capacity = out[0].capacity();
  for (int i = 0; i < 5; ++i) {
    // A new first value in each round proves that the kept buffer is written afresh and does not
    // just hold the previous result.
    in[0] = static_cast<float>(i);
    ASSERT_TRUE(s.run("x", shape, in, names, out));
    EXPECT_EQ(out[0].data(), data);
    EXPECT_EQ(out[0].capacity(), capacity);
    EXPECT_EQ(out[0][0], static_cast<float>(i));
  }
}

// Outputs are handled in the order of the names: a is already copied when h is refused. After a
// failure the output list may therefore be partly filled.
TEST_F(OrtSession, AFloat16OutputIsRefusedByNameAfterTheOutputsBeforeIt) {
  auto s = open("two_outputs.onnx");
  std::vector<float> in{1, 2, 3, 4};
  std::vector<std::int64_t> shape{1, 4};
  std::vector<std::vector<float>> out;
  const std::vector<std::string> names{"a", "h"};
  auto r = s.run("x", shape, in, names, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::OutputType);
  EXPECT_TRUE(r.error().text.starts_with("Output h is not float32: ")) << r.error().text;
  EXPECT_EQ(out[0], in);
}

// One failing call to run. The number of values is kept apart from the shape so that the two can
// disagree.
struct RunCase {
  const char* what;
  const char* input;
  std::vector<std::int64_t> shape;
  size_t values;
  std::vector<std::string> outputs;
  Failure kind;
  const char* prefix;
};

// Shows at which stage each mistake is caught. Shape {2, 4} needs 8 values but gets 4, so the
// input tensor cannot be made; {1, 2, 2} does match its 4 values, so the tensor is made and only
// the evaluation rejects its rank. All cases share one session, so a failed run must also leave it
// usable for the next.
TEST_F(OrtSession, RunFailuresCarryTheirKindAndText) {
  const RunCase cases[] = {
      {"wrong input name", "input", {1, 4}, 4, {"y"}, Failure::Evaluation, "ORT evaluation failed: "},
      {"shape and values disagree", "x", {2, 4}, 4, {"y"}, Failure::InputTensor, "ORT input tensor: "},
      {"wrong rank", "x", {1, 2, 2}, 4, {"y"}, Failure::Evaluation, "ORT evaluation failed: "},
      {"unknown output", "x", {1, 4}, 4, {"y", "z"}, Failure::MissingOutput, "Missing output z"},
  };
  auto s = open("identity.onnx");
  for (const auto& c : cases) {
    std::vector<float> in(c.values, 1.0f);
    std::vector<std::vector<float>> out;
    auto r = s.run(c.input, c.shape, in, c.outputs, out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << c.what << ": " << r.error().text;
  }
}

TEST_F(OrtSession, BadModelFilesAndTheMissingGpuProviderAreSessionErrors) {
  hx::test::TempDir dir;
  hx::test::write_file(dir / "garbage.onnx", std::string(4096, '\x7f'));
  hx::test::write_file(dir / "empty.onnx", "");
  struct Case {
    fs::path path;
    bool directml;
  } cases[] = {
      {dir / "garbage.onnx", false}, {dir / "empty.onnx", false},        {dir / "missing.onnx", false},
      {dir.path(), false},           {models() / "identity.onnx", true},
  };
  for (const auto& c : cases) {
    auto s = Session::open(c.path, c.directml);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().kind, Failure::Session) << c.path;
    EXPECT_TRUE(s.error().text.starts_with("ORT session: ")) << s.error().text;
  }
}

}  // namespace

namespace {

// Run by the test below in a process of its own, with a temporary folder of
// its own: makes the models and names their folder.
TEST(GeneratedModelsChild, MakesTheModels) {
  // In an ordinary run of the whole program the variable is unset and this test steps aside.
  if (!std::getenv("HALVEX_GENERATED_MODELS_CHILD")) GTEST_SKIP() << "run by GeneratedModels.*";
  const auto& dir = hx::test::generated_models();
  ASSERT_TRUE(fs::is_regular_file(dir / "identity.onnx"));
  std::printf("models in %s\n", dir.c_str());
}

TEST(GeneratedModels, LeaveNothingInTheTemporaryFolderOnceTheProcessEnds) {
  hx::test::TempDir tmp;
  hx::test::ScopedEnv child("HALVEX_GENERATED_MODELS_CHILD", "1");
  // The standard library takes the temporary folder from TMPDIR on POSIX systems, which sends the
  // child's models into a folder that this test can inspect.
  hx::test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto run = hx::test::run_process(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=GeneratedModelsChild.MakesTheModels"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The child made its models below this folder, then removed them as it ended.
  ASSERT_NE(run.out.find("models in " + (tmp.path() / "halvex-models-").string()), std::string::npos) << run.out;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
