#pragma once
// The Parakeet model's files: which folder holds them, the status for the
// settings page, the verified download (with the public release archive as
// the fallback) and deletion. Everything blocks on the caller's thread.
//
// Failures are one text each. The download's texts are what the transcription
// commands show after "Failed to load model: ".

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "transcription/models/model_host.h"

namespace hx::transcription::models {

inline constexpr std::string_view kParakeetModelId = "nemo-parakeet-tdt-0.6b-v3-int8";
inline constexpr std::string_view kParakeetLegacyName = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
inline constexpr std::string_view kParakeetArchiveName = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2";
inline constexpr std::string_view kParakeetKeyPrefix = "/models/nemo-parakeet-tdt-0.6b-v3-int8";
inline constexpr std::array<std::string_view, 4> kParakeetFiles = {"encoder.int8.onnx", "decoder.int8.onnx",
                                                                   "joiner.int8.onnx", "tokens.txt"};

struct ParakeetModelLocation {
  std::filesystem::path path;
  std::string source;  // "env", "cache", "legacy_cache" or "missing"
};

struct ParakeetModelStatus {
  bool installed = false;
  bool loaded = false;
  std::optional<std::string> path;
  std::optional<std::string> provider;
  std::string source;
};
json::Ordered parakeet_model_status_to_json(const ParakeetModelStatus& status);

bool parakeet_model_files_present(const std::filesystem::path& folder);

// The folder to use; moves a complete folder of the older layout to the
// cache name when the cache does not hold the model.
Result<ParakeetModelLocation> resolve_parakeet_model_dir();

Result<ParakeetModelStatus> parakeet_model_status(bool loaded, std::optional<std::string> provider);

// Checks the four files against the folder's "manifest.json".
Status verify_parakeet_manifest(const std::filesystem::path& folder);

// Makes the cache folder hold the verified model and returns it.
Result<std::filesystem::path> ensure_parakeet_model(const ModelHost& host);

// Removes the unpacking folders of the release archive that a killed
// program left in the models folder (run once at start, in the background).
void remove_left_over_parakeet_unpacking();

// Removes the cache folder, the older layout's folder and the archive; never
// a folder named by an environment variable.
Status delete_parakeet_model_files();

}  // namespace hx::transcription::models
