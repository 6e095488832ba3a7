/*
 * Checks how the speech model managers find, report and delete their files on disk. Each test that
 * touches the disk builds a temporary home, lays out complete or partial model folders with fill,
 * points environment variables at some of them, and compares the manager's answer with the folder
 * it should have picked. The contents of the model files are placeholders, so what counts here is
 * which names exist and whether they are files. Environment variables are process-wide state, so
 * the home has to exist before a test sets one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/json.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/test_support.h"
#include "transcription/models/parakeet_models.h"
#include "transcription/models/vocals_models.h"
#include "transcription/models/whisper_models.h"
#include "transcription_models/model_home.h"

namespace hx::transcription::models {
namespace {
namespace fs = std::filesystem;

// Writes one small file per name, holding the prefix and its own name. A shorter list than the
// manager's own gives an incomplete model, which is how the tests build partial downloads and
// blocked folders.
template <class Names>
void fill(const fs::path& folder, const Names& names, const std::string& prefix = "") {
  fs::create_directories(folder);
  for (const auto& name : names) test::write_file(folder / name, prefix + std::string(name));
}

using Home = test::ModelHome;

TEST(ParakeetModels, StatusBySource) {
  struct Case {
    const char* what;
    // Captures nothing, so a plain function pointer is enough. The two folders are passed in
    // because they differ for each case.
    void (*arrange)(const fs::path& models, const fs::path& other);
    const char* source;
    bool installed;
    const char* path;  // relative to models, "@" for the other folder, "" for null
    const char* log;
  };
  const Case cases[] = {
      {"environment",
       [](const fs::path&, const fs::path& other) {
         fill(other / "full", kParakeetFiles);
         setenv("PARAKEET_MODEL_DIR", (other / "full").c_str(), 1);
       },
       "env", true, "@full", ""},
      {"an empty first variable hides the second",
       [](const fs::path&, const fs::path& other) {
         // The folder exists, so the first variable decides the answer although it holds no model,
         // and the complete folder behind the second variable is not consulted. Compare the next
         // case, where the first variable names a file and the search goes on.
         fs::create_directories(other / "empty");
         fill(other / "full", kParakeetFiles);
         setenv("PARAKEET_MODEL_DIR", (other / "empty").c_str(), 1);
         setenv("SHERPA_ONNX_MODEL_DIR", (other / "full").c_str(), 1);
       },
       "missing", false, "", ""},
      {"a variable naming a file counts as unset",
       [](const fs::path&, const fs::path& other) {
         test::write_file(other / "file", "x");
         fill(other / "full", kParakeetFiles);
         setenv("PARAKEET_MODEL_DIR", (other / "file").c_str(), 1);
         setenv("SHERPA_ONNX_MODEL_DIR", (other / "full").c_str(), 1);
       },
       "env", true, "@full", ""},
      {"cache", [](const fs::path& models, const fs::path&) { fill(models / kParakeetModelId, kParakeetFiles); },
       "cache", true, "nemo-parakeet-tdt-0.6b-v3-int8", ""},
      {"legacy folder moves to the cache name",
       [](const fs::path& models, const fs::path&) { fill(models / kParakeetLegacyName, kParakeetFiles); }, "cache",
       true, "nemo-parakeet-tdt-0.6b-v3-int8", "Parakeet: migrated legacy model to "},
      {"legacy folder stays when the cache is in the way",
       [](const fs::path& models, const fs::path&) {
         fill(models / kParakeetLegacyName, kParakeetFiles);
         // One file is enough to put a folder at the cache name. The legacy folder cannot be moved
         // over it, and as the cache copy is incomplete the status falls back to the legacy
         // folder, which is still complete.
         fill(models / kParakeetModelId, std::array{"tokens.txt"});
       },
       "legacy_cache", true, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", "Parakeet: legacy migration failed ("},
      {"a folder in place of a file",
       [](const fs::path& models, const fs::path&) {
         fill(models / kParakeetModelId, std::array{"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"});
         // The name exists but is a folder, so a check for mere existence would wrongly count this
         // model as installed.
         fs::create_directories(models / kParakeetModelId / "tokens.txt");
       },
       "missing", false, "", ""},
      {"nothing", [](const fs::path&, const fs::path&) {}, "missing", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each case clears the four model variables again, so a value set by an earlier
    // case cannot decide this one.
    Home h;
    test::TempDir other;
    c.arrange(h.models, other.path());
    // Starts after the folders are arranged and before the status call, because that call itself
    // moves the legacy folder and logs the outcome.
    test::LogCapture logs;
    auto status = parakeet_model_status(false, std::nullopt);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(status->source, c.source);
    EXPECT_EQ(status->installed, c.installed);
    // Turns the short form into a full path: "@full" becomes the other folder's "full", a plain
    // name is taken below models, and "" stays empty to match a status without a path.
    std::string expected_path = *c.path == '@' ? (other / (c.path + 1)).string()
                                : *c.path      ? (h.models / c.path).string()
                                               : "";
    EXPECT_EQ(status->path.value_or(""), expected_path);
    if (*c.log) { EXPECT_TRUE(logs.contains(c.log)); }
    EXPECT_TRUE(logs.contains("Parakeet model status: installed="));
  }
}

TEST(ParakeetModels, StatusJsonKeepsItsKeyOrder) {
  // The manifest field is not given here and must still be written, as null, rather than dropped
  // from the object.
  ParakeetModelStatus s{true, true, "/m", "cpu", "cache"};
  EXPECT_EQ(json::dump(parakeet_model_status_to_json(s)),
            R"({"installed":true,"loaded":true,"path":"/m","provider":"cpu","source":"cache","manifestValid":null})");
  EXPECT_EQ(json::dump(whisper_model_status_to_json({false, std::nullopt, std::nullopt})),
            R"({"installed":false,"loaded":false,"path":null,"provider":null})");
  EXPECT_EQ(json::dump(vocals_model_status_to_json({true, "/v", "CPU"})),
            R"({"installed":true,"path":"/v","provider":"CPU"})");
}

TEST(WhisperModels, StatusAndPaths) {
  Home h;
  const fs::path folder = h.models / kWhisperModelName;
  auto missing = whisper_model_status().value();
  EXPECT_FALSE(missing.installed);
  EXPECT_FALSE(missing.path);
  // Three of the four required files, so the folder exists and is nearly complete but must still
  // be reported as missing.
  fill(folder, std::array{"decoder.int8.onnx", "encoder.int8.onnx", "tokens.txt"});
  EXPECT_FALSE(whisper_model_status()->installed);  // config.json is required too
  test::write_file(folder / "config.json", "{}");
  auto installed = whisper_model_status().value();
  EXPECT_TRUE(installed.installed);
  EXPECT_EQ(installed.path, folder.string());
  EXPECT_EQ(installed.provider, "CPU");  // the only device Whisper runs on here

  EXPECT_EQ(model_file_path(folder, "tokens.txt").value(), (folder / "tokens.txt").string());
  // The folder itself is complete for Whisper. The error concerns the single file asked for, which
  // this model does not have.
  auto absent = model_file_path(folder, "joiner.int8.onnx");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, ModelPathError::Kind::NotInstalled);
  EXPECT_EQ(absent.error().text, "Local model is not installed");

  ASSERT_TRUE(delete_whisper_model_files());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(delete_whisper_model_files());  // nothing there: still fine
}

TEST(VocalsModels, ResolutionOrder) {
  // The flags say which folders get files; the variables are set in every case, so a false flag
  // means a variable that names a missing or incomplete folder.
  struct Case {
    const char* what;
    bool vocals_env_full, vocals_env_partial, demucs_env_full, default_full, dev_full;
    const char* chosen;  // "vocals", "demucs", "default", "dev"
    bool installed;
  };
  const Case cases[] = {
      {"the vocals variable first", true, false, true, true, true, "vocals", true},
      {"an incomplete vocals folder is skipped", false, true, true, false, false, "demucs", true},
      {"the default folder", false, true, false, true, true, "default", true},
      {"the development folder", false, false, false, false, true, "dev", true},
      {"none: the default, not installed", false, true, false, false, false, "default", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    test::TempDir other;
    // Maps the short names in the table to real folders, so that one key both fills a folder and
    // names the expected choice.
    std::map<std::string, fs::path> at = {{"vocals", other / "vocals"},
                                          {"demucs", other / "demucs"},
                                          {"default", h.models / kVocalsModelName},
                                          {"dev", other / "dev"}};
    if (c.vocals_env_full) fill(at["vocals"], kVocalsFiles);
    // One file of the set. The resolver must pass over this folder, unlike the Parakeet one, which
    // stops at an existing folder even when it is empty.
    if (c.vocals_env_partial) fill(at["vocals"], std::array{kVocalsModelFile});
    if (c.demucs_env_full) fill(at["demucs"], kVocalsFiles);
    if (c.default_full) fill(at["default"], kVocalsFiles);
    if (c.dev_full) fill(at["dev"], kVocalsFiles);
    setenv("HALVEX_VOCALS_MODEL_DIR", at["vocals"].c_str(), 1);
    setenv("HALVEX_DEMUCS_MODEL_DIR", at["demucs"].c_str(), 1);
    // Resolving gives a folder even when nothing is installed. In the last case it is the default
    // one, while the status below reports no path for it.
    EXPECT_EQ(resolve_vocals_model_dir(at["dev"]).value(), at[c.chosen]);
    // The flag changes the provider text alone; which folder is chosen does not depend on it.
    auto gpu = vocals_model_status(at["dev"], true).value();
    auto cpu = vocals_model_status(at["dev"], false).value();
    EXPECT_EQ(gpu.installed, c.installed);
    if (c.installed) {
      EXPECT_EQ(gpu.path, at[c.chosen].string());
      EXPECT_EQ(gpu.provider, "GPU (DirectML)");
      EXPECT_EQ(cpu.provider, "CPU");
    } else {
      EXPECT_FALSE(gpu.path);
      EXPECT_FALSE(gpu.provider);
    }
  }
}

TEST(VocalsModels, DeleteRemovesOnlyTheDefaultFolder) {
  Home h;
  test::TempDir other;
  fill(other / "vocals", kVocalsFiles);
  fill(other / "dev", kVocalsFiles);
  setenv("HALVEX_VOCALS_MODEL_DIR", (other / "vocals").c_str(), 1);
  fill(h.models / kVocalsModelName, std::array{kVocalsModelFile});  // left by a failed download
  int dropped = 0;
  // The callback stands for dropping the cached session. Counting its calls shows that it runs
  // once per deletion.
  ASSERT_TRUE(delete_vocals_model_files([&] {
    ++dropped;
    return ok();
  }));
  EXPECT_FALSE(fs::exists(h.models / kVocalsModelName));
  EXPECT_TRUE(vocals_model_files_present(other / "vocals"));
  EXPECT_TRUE(vocals_model_files_present(other / "dev"));
  EXPECT_EQ(dropped, 1);
  ASSERT_TRUE(delete_vocals_model_files([&] {
    ++dropped;
    return ok();
  }));
  EXPECT_EQ(dropped, 2);  // the cached session goes even when no files were there
}

TEST(ParakeetModels, DeleteKeepsAFolderNamedByTheEnvironment) {
  Home h;
  test::TempDir other;
  fill(other / "full", kParakeetFiles);
  setenv("PARAKEET_MODEL_DIR", (other / "full").c_str(), 1);
  fill(h.models / kParakeetModelId, kParakeetFiles);
  fill(h.models / kParakeetLegacyName, kParakeetFiles);
  // The downloaded archive lies beside the model folders, so deletion has to name it separately
  // from the two folders.
  test::write_file(h.models / kParakeetArchiveName, "archive");
  ASSERT_TRUE(delete_parakeet_model_files());
  EXPECT_FALSE(fs::exists(h.models / kParakeetModelId));
  EXPECT_FALSE(fs::exists(h.models / kParakeetLegacyName));
  EXPECT_FALSE(fs::exists(h.models / kParakeetArchiveName));
  EXPECT_TRUE(parakeet_model_files_present(other / "full"));
  // Nothing is left below models now, while the variable still names a complete model. Deletion
  // succeeds anyway.
  EXPECT_TRUE(delete_parakeet_model_files());
}

}  // namespace
}  // namespace hx::transcription::models
