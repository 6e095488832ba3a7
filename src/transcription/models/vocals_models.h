#pragma once
// The vocal-isolation model's files: which folder holds them, the status for
// the settings page, the verified download and deletion. Blocking.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "transcription/models/model_host.h"

namespace hx::transcription::models {

inline constexpr std::string_view kVocalsModelName = "uvr-mdx-net-voc-ft";
inline constexpr std::string_view kVocalsKeyPrefix = "/models/uvr-mdx-net-voc-ft";
inline constexpr std::string_view kVocalsModelFile = "UVR-MDX-NET-Voc_FT.onnx";
inline constexpr std::array<std::string_view, 2> kVocalsFiles = {"config.json", kVocalsModelFile};

struct VocalsModelStatus {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> provider;
};
json::Ordered vocals_model_status_to_json(const VocalsModelStatus& status);

bool vocals_model_files_present(const std::filesystem::path& folder);

// HALVEX_VOCALS_MODEL_DIR, HALVEX_DEMUCS_MODEL_DIR, the default folder, the
// development folder: the first that holds the model, else the default.
Result<std::filesystem::path> resolve_vocals_model_dir(const std::filesystem::path& dev_dir);

// `use_directml` is the isolation's own choice of provider for new sessions.
Result<VocalsModelStatus> vocals_model_status(const std::filesystem::path& dev_dir, bool use_directml);

Result<std::filesystem::path> download_vocals_model(const ModelHost& host);

// Removes the default folder with its files (never a folder named by an
// environment variable or the development folder), then runs
// `drop_cached_session` so the next isolation loads the model again.
Status delete_vocals_model_files(const std::function<Status()>& drop_cached_session);

}  // namespace hx::transcription::models
