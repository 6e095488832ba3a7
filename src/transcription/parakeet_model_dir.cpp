/*
 * Answers the engine's two questions about the model folder through the model manager, dropping
 * the location's source and keeping its path.
 */
#include "transcription/parakeet_model_dir.h"

#include "transcription/models/parakeet_models.h"

namespace hx::transcription {

bool parakeet_model_files_present(const std::filesystem::path& dir) {
  return models::parakeet_model_files_present(dir);
}

Result<std::filesystem::path> default_parakeet_model_dir() {
  auto location = HX_TRY(models::resolve_parakeet_model_dir());
  return location.path;
}

}  // namespace hx::transcription
