// The real speech library, loaded at run time from the prebuilt folder.

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sherpa_onnx.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "transcription/directml_adapter.h"
#include "transcription/parakeet_probe.h"
#include "transcription/whisper_genai.h"

namespace hx::transcription {
namespace {

// The files are created empty. That is enough for checks that look only at whether a file exists.
void write_model_files(const std::filesystem::path& dir, const std::vector<const char*>& names) {
  std::filesystem::create_directories(dir);
  for (const char* n : names) std::ofstream(dir / n) << "";
}

// Runs `body` in a child process and returns what it wrote, or "<killed by signal N>".
std::string in_child(const std::function<std::string()>& body) {
  // `fds[0]` is the reading end and `fds[1]` the writing end. Text sent through this pipe is all
  // the parent learns from `body`, since changes the child makes to captured variables stay in its
  // own copy of memory.
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    try {
      // Exceptions must not leave this branch, or the child would unwind into its copy of the test
      // runner and carry on with the tests.
      out = body();
    } catch (...) { out = "<exception>"; }
    (void)!write(fds[1], out.data(), out.size());
    // `_exit` skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise run or print a second time.
    _exit(0);
  }
  // The parent has to drop its own writing end first. While any writing end is open, `read` waits
  // for more data instead of returning 0, and the loop below would never finish.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Reading to the end comes before `waitpid`: a child with more output than the pipe holds blocks
  // in `write` until someone reads, so waiting first could hang both processes.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal takes precedence over collected text. A child that ends by calling exit inside
  // `body` has written nothing yet, so the result is an empty string.
  if (WIFSIGNALED(status)) return "<killed by signal " + std::to_string(WTERMSIG(status)) + ">";
  return out;
}

TEST(SpeechLibrary, LoadsThePinnedVersion) {
  // A null table means loading failed. The assertion stops the test before the pointer is used and
  // prints the loader's reason.
  ASSERT_NE(sherpa::api(), nullptr) << sherpa::api_error();
  EXPECT_STREQ(sherpa::api()->get_version_str(), "1.13.8");
}

TEST(SpeechLibrary, MissingModelFilesAreNotInstalledBeforeTheLibraryIsAsked) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<const char*> files;
  };
  const std::vector<Case> cases = {
      {"empty folder", {}},
      {"no joiner", {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir model;
    // Each case gets a fresh folder, so files from an earlier case cannot fill a gap in a later
    // one.
    write_model_files(model.path(), c.files);
    // Both providers must give the same answer. On this platform "directml" with all files present
    // fails with a different text, so this also shows that the file check comes first.
    for (const char* provider : {"cpu", "directml"}) {
      auto r = create_parakeet_recognizer(model.path(), provider, 2);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "Local model is not installed");
    }
  }
}

TEST(SpeechLibrary, AModelPathThatIsNotUtf8IsAModelLoadError) {
  test::TempDir dir;
  // Linux file names are plain bytes, so a folder with 0xFF in its name can really be created. The
  // literal is split to end the hex escape before the `e`.
  const auto model = dir /
                     "mod\xFF"
                     "el";
  // All four files exist, so the missing-file check passes and the path itself becomes the reason
  // for failure.
  write_model_files(model, {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
  auto r = create_parakeet_recognizer(model, "cpu", 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Failed to load model: Invalid path: ")) << r.error().display();
  // The message names the encoder file and shows the invalid byte as U+FFFD, so the error text
  // itself is valid UTF-8.
  EXPECT_NE(r.error().display().find("mod\xEF\xBF\xBD"
                                     "el/encoder.int8.onnx"),
            std::string::npos);
}

TEST(SpeechLibrary, ThisPlatformReportsTheCpuNeverDirectMl) {
  test::TempDir model;
  write_model_files(model.path(), {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
  // Refused before the library is called: the files' contents do not matter.
  auto gpu = create_parakeet_recognizer(model.path(), "directml", 2);
  ASSERT_FALSE(gpu);
  EXPECT_EQ(gpu.error().display(), "Failed to load model: Failed to create OfflineRecognizer (provider=directml)");
  EXPECT_FALSE(directml_available());
}

TEST(SpeechLibrary, MalformedModelFilesAreTriedOnlyInAChildProcess) {
  // The library may end its process on a model file it cannot parse, so the
  // attempt runs in a child; the parent checks the outcome and goes on. The
  // exception the library raises through its C interface is caught by the
  // binding and reads as a refused configuration.
  test::TempDir model;
  write_model_files(model.path(), {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
  // Comparing the whole text also rules out `<created>`, `<exception>` and `<killed by signal N>`:
  // the child has to survive and report an ordinary error.
  const std::string outcome = in_child([&] {
    auto r = create_parakeet_recognizer(model.path(), "cpu", 1);
    return r ? std::string("<created>") : r.error().display();
  });
  EXPECT_EQ(outcome, "Failed to load model: Failed to create OfflineRecognizer (provider=cpu)");
  // The probe reduces the same failure to a boolean, sent as a word because only text crosses the
  // pipe.
  const std::string probe = in_child(
      [&] { return probe_parakeet_provider(model.path(), "cpu", 1, library_recognizer_factory()) ? "true" : "false"; });
  EXPECT_EQ(probe, "false");
}

TEST(SpeechLibrary, WhisperCreationWithoutModelFilesFailsWithItsText) {
  test::TempDir dir;
  // These paths point into an empty folder; none of the files is ever created.
  const WhisperModelPaths paths{(dir / "encoder.int8.onnx").string(), (dir / "decoder.int8.onnx").string(),
                                (dir / "tokens.txt").string()};
  // The text mentions both providers even when "cpu" was asked for, so it does not tell which one
  // was requested.
  for (const char* provider : {"directml", "cpu"}) {
    auto r = create_whisper_recognizer(paths, provider, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Failed to create sherpa-onnx Whisper engine (both DirectML and CPU fallback).");
  }
}

TEST(SpeechLibrary, ConfigurationRecordReachesTheLibrarysMembers) {
  sherpa::OfflineRecognizerConfig record =
      parakeet_recognizer_config("/m/enc", "/m/dec", "/m/join", "/m/tokens", "cpu", 3);
  // Values are set in separate nested records, to show that each reaches its own member of the C
  // structure and not a neighbour.
  record.model.whisper.tail_paddings = 300;
  record.model.cohere_transcribe.language = "de";
  record.hr.rule_fsts = "/m/hr.fst";
  sherpa::c::OfflineRecognizerConfig raw;
  sherpa::CStrings keep;
  ASSERT_TRUE(sherpa::fill_c_config(record, raw, keep));
  // The test sets neither these two numbers nor the model type, the active paths or the scale
  // checked below; they come from the configuration builder or the record's defaults.
  EXPECT_EQ(raw.feat_config.sample_rate, 16000);
  EXPECT_EQ(raw.feat_config.feature_dim, 80);
  EXPECT_STREQ(raw.model_config.transducer.joiner, "/m/join");
  EXPECT_STREQ(raw.model_config.tokens, "/m/tokens");
  EXPECT_STREQ(raw.model_config.model_type, "nemo_transducer");
  EXPECT_EQ(raw.model_config.num_threads, 3);
  EXPECT_EQ(raw.model_config.whisper.tail_paddings, 300);
  EXPECT_STREQ(raw.model_config.cohere_transcribe.language, "de");
  EXPECT_EQ(raw.model_config.whisper.task, nullptr);  // absent texts are null
  EXPECT_EQ(raw.max_active_paths, 4);
  EXPECT_EQ(raw.lm_config.scale, 1.0f);
  EXPECT_EQ(raw.hr.dict_dir, nullptr);
  EXPECT_STREQ(raw.hr.rule_fsts, "/m/hr.fst");

  // The explicit length 4 keeps the zero byte inside the string. As a C string it would silently
  // end at "cp", so filling is refused, and creating a recogniser from the same record returns
  // null.
  record.model.provider = std::string("cp\0u", 4);
  EXPECT_FALSE(sherpa::fill_c_config(record, raw, keep));
  EXPECT_EQ(sherpa::create_offline_recognizer(record), nullptr);
}

TEST(DirectMlAdapter, ConfiguredIndexKeptOtherwiseTheBiggestHardwareAdapter) {
  // Stands in for the system's adapter list. An index past the end gives `nullopt`, while an entry
  // within the list may itself be a failure.
  struct Adapters final : GpuAdapterList {
    std::vector<Result<GpuAdapterDesc>> list;
    std::optional<Result<GpuAdapterDesc>> adapter(std::uint32_t i) override {
      if (i >= list.size()) return std::nullopt;
      return list[i];
    }
  };
  // Sizes are given in MiB and stored in bytes: 8 becomes 8388608, which the log line shows as 8
  // again.
  auto hw = [](std::u16string name, std::uint64_t mib, std::uint32_t flags = 0) -> Result<GpuAdapterDesc> {
    return GpuAdapterDesc{std::move(name), mib * 1048576, flags};
  };
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::vector<Result<GpuAdapterDesc>> adapters;
    std::optional<std::string> variable;
    std::string line;
  };
  // An accepted index keeps its exact text, "+2" included, even when the list has no such adapter.
  // "1 ", "-1" and 4294967296, one more than 32 bits can hold, are ignored and replaced by a
  // selection. In the tie case index 0 is software and is skipped despite its 99 MiB; indexes 1
  // and 3 both have 4 MiB, so 1 wins.
  const std::vector<Case> cases = {
      {"configured digit", "1", {hw(u"A", 8)}, "1", "using configured adapter index 1"},
      {"configured with plus", "+2", {}, "+2", "using configured adapter index +2"},
      {"blank after the digit", "1 ", {hw(u"A", 8)}, "0", "selected adapter index=0 name=A dedicated_vram_mib=8"},
      {"negative", "-1", {hw(u"A", 8)}, "0", "selected adapter index=0"},
      {"too large", "4294967296", {hw(u"A", 8)}, "0", "selected adapter index=0"},
      {"ties keep the first, software skipped",
       std::nullopt,
       {hw(u"Soft", 99, kAdapterFlagSoftware), hw(u" GPU One \0\0", 4), fail("E_FAIL"), hw(u"GPU Two", 4)},
       "1",
       "selected adapter index=1 name=GPU One dedicated_vram_mib=4"},
      {"only software",
       std::nullopt,
       {hw(u"Soft", 99, kAdapterFlagSoftware)},
       std::nullopt,
       "Parakeet DirectML: no hardware adapter found; sherpa-onnx will use its default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call under test writes its choice into this variable, so each case has to set its own
    // starting value.
    test::ScopedEnv env("HALVEX_DIRECTML_DEVICE_ID", c.configured);
    Adapters adapters;
    adapters.list = c.adapters;
    std::vector<std::string> lines;
    {
      test::LogCapture log;
      configure_directml_adapter(&adapters, {});
      // The lines are copied out here because the capture ends with this block, before the checks
      // run.
      lines = log.lines();
    }
    // A null pointer means the variable is not set at all, which is what the software-only case
    // expects.
    const char* now = std::getenv("HALVEX_DIRECTML_DEVICE_ID");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.variable);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
  }
  // The platform's own list is empty.
  test::ScopedEnv env("HALVEX_DIRECTML_DEVICE_ID", std::nullopt);
  configure_directml_adapter();
  EXPECT_EQ(std::getenv("HALVEX_DIRECTML_DEVICE_ID"), nullptr);
  // The count stays between 2 and 8 in these samples: 0 is raised to 2, 4 passes unchanged and 16
  // is cut to 8.
  EXPECT_EQ(recognizer_thread_count(0), 2u);
  EXPECT_EQ(recognizer_thread_count(4), 4u);
  EXPECT_EQ(recognizer_thread_count(16), 8u);
}

}  // namespace
}  // namespace hx::transcription
