#pragma once
// The Whisper model's files: its folder in the application data folder, the
// status for the settings page, the verified download and deletion, and the
// path texts the speech-recognition library is given. Blocking.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "transcription/models/model_host.h"

namespace hx::transcription::models {

inline constexpr std::string_view kWhisperModelName = "whisper-large-v3-turbo-dml";
inline constexpr std::string_view kWhisperKeyPrefix = "/models/whisper-large-v3-turbo-dml";
inline constexpr std::array<std::string_view, 4> kWhisperFiles = {"config.json", "decoder.int8.onnx",
                                                                  "encoder.int8.onnx", "tokens.txt"};

struct WhisperModelStatus {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> provider;
};
json::Ordered whisper_model_status_to_json(const WhisperModelStatus& status);

Result<std::filesystem::path> whisper_model_dir();
bool whisper_model_files_present(const std::filesystem::path& folder);
Result<WhisperModelStatus> whisper_model_status();
Result<std::filesystem::path> download_whisper_model_files(const ModelHost& host);
Status delete_whisper_model_files();

// Why a model file's path cannot be handed to the recogniser.
struct ModelPathError {
  enum class Kind { NotInstalled, InvalidPath } kind;
  std::string text;  // "Local model is not installed", "Invalid path: …"

  // Not installed is not_found, an invalid path invalid_input.
  Error to_error() const {
    return Error(kind == Kind::NotInstalled ? ErrorKind::not_found : ErrorKind::invalid_input, text);
  }
};

// folder / name as text, when the file exists and its path is valid UTF-8.
std::expected<std::string, ModelPathError> model_file_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace hx::transcription::models
