/*
 * Checks how the ONNX Runtime library is searched for and loaded. Most tests only steer
 * HALVEX_ORT_DLL and look at the candidate list or at the file picked from it. One test really
 * loads the library; since a loaded runtime stays for the whole process, that test needs a process
 * in which nothing has loaded it before.
 */
#include "infra/onnx/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hx::test::ScopedEnv;
using hx::test::TempDir;

const fs::path kPrebuilt = fs::path(HALVEX_PREBUILT_LIB_DIR) / "libonnxruntime.so";

TEST(OrtRuntime, CandidatesPutTheVariableFirstThenBesideTheProgramThenTheSetUpsCopy) {
  ScopedEnv env("HALVEX_ORT_DLL", "/opt/elsewhere/libonnxruntime.so");
  auto c = hx::onnx::ort_library_candidates();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "/opt/elsewhere/libonnxruntime.so");
  EXPECT_EQ(c[1].filename(), "libonnxruntime.so");
  // On Linux /proc/self/exe links to the running binary, so the second candidate is expected in
  // the test program's own folder, not in the working directory.
  EXPECT_EQ(c[1].parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(c[2], kPrebuilt);
}

TEST(OrtRuntime, AMissingVariableFileFallsThroughToTheNextCandidate) {
  ScopedEnv env("HALVEX_ORT_DLL", "/nonexistent/libonnxruntime.so");
  // This holds only while no libonnxruntime.so lies beside the test program, because that
  // candidate comes before the set-up's copy.
  EXPECT_EQ(hx::onnx::find_ort_library(), kPrebuilt);
  ScopedEnv unset("HALVEX_ORT_DLL", std::nullopt);
  EXPECT_EQ(hx::onnx::find_ort_library(), kPrebuilt);
}

TEST(OrtRuntime, AVariableThatIsNotUtf8IsSkipped) {
  ScopedEnv env("HALVEX_ORT_DLL", "/opt/\xff\xfe/libonnxruntime.so");
  auto c = hx::onnx::ort_library_candidates();
  // The unusable value is dropped rather than kept as an empty entry, so the set-up's copy moves
  // from index 2 to index 1.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], kPrebuilt);
}

TEST(OrtRuntime, AFolderIsNoCandidate) {
  TempDir dir;
  ScopedEnv env("HALVEX_ORT_DLL", dir.path().string());
  EXPECT_EQ(hx::onnx::find_ort_library(), kPrebuilt);
}

// One process: the failed load must leave nothing behind, so that the next
// call searches again and the variable's file wins over the set-up's copy.
TEST(OrtRuntime, AnUnloadableFirstCandidateFailsAloneAndALaterCallLoadsTheVariablesFile) {
  TempDir dir;
  hx::test::write_file(dir / "libonnxruntime.so", "not a shared library");
  hx::test::LogCapture logs;
  {
    ScopedEnv env("HALVEX_ORT_DLL", (dir / "libonnxruntime.so").string());
    auto r = hx::onnx::ensure_ort_runtime();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("Failed to load ONNX Runtime: ")) << r.error().text;
    EXPECT_FALSE(hx::onnx::loaded_ort_library());
    EXPECT_EQ(hx::onnx::ort_api(), nullptr);
  }
  // The link has another file name than the library, which shows that the variable's path is taken
  // as given and reported back without being resolved to its target.
  fs::create_symlink(kPrebuilt, dir / "linked.so");
  ScopedEnv env("HALVEX_ORT_DLL", (dir / "linked.so").string());
  ASSERT_TRUE(hx::onnx::ensure_ort_runtime());
  EXPECT_EQ(hx::onnx::loaded_ort_library(), dir / "linked.so");
  EXPECT_NE(hx::onnx::ort_api(), nullptr);
  EXPECT_NE(hx::onnx::ort_env(), nullptr);
  EXPECT_TRUE(logs.contains("ORT loaded from " + (dir / "linked.so").string()));

  // Loaded once: later calls answer at once and log nothing.
  auto lines = logs.lines().size();
  ASSERT_TRUE(hx::onnx::ensure_ort_runtime());
  EXPECT_EQ(logs.lines().size(), lines);
}

TEST(OrtRuntime, TheThreadCapIsTheHardwareThreadsUpToEight) {
  // The value depends on the machine, so only its range is checked.
  int cap = hx::onnx::intra_op_thread_cap();
  EXPECT_GE(cap, 1);
  EXPECT_LE(cap, 8);
}

}  // namespace
