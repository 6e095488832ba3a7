/*
 * Builds the paths where speech models are looked for, from the source tree, the application data
 * folder or an environment variable, without checking that they exist.
 */
#include "transcription/models/model_host.h"

#include <cstdlib>

#include "core/utf8.h"
#include "platform/known_folders.h"

namespace hx::transcription::models {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kAppIdentifier = "com.halvex.app";
}

fs::path default_vocals_dev_dir() {
  return fs::path(HALVEX_SOURCE_DIR) / "web" / "public" / "models" / "uvr-mdx-net-voc-ft";
}

Result<fs::path> app_models_dir() { return HX_TRY(platform::app_data_dir()) / kAppIdentifier / "models"; }

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty and badly encoded values all look the same to the caller.
  if (!v || !*v || !utf8::valid(v)) return std::nullopt;
  return fs::path(v);
}

}  // namespace hx::transcription::models
