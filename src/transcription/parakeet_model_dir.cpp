#include "transcription/parakeet_model_dir.h"

#include <cstdlib>
#include <system_error>

#include "core/utf8.h"
#include "platform/known_folders.h"

namespace hx::transcription {

bool parakeet_model_files_present(const std::filesystem::path& dir) {
  for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / name, ec)) return false;
  }
  return true;
}

Result<std::filesystem::path> default_parakeet_model_dir() {
  for (const char* var : {"PARAKEET_MODEL_DIR", "SHERPA_ONNX_MODEL_DIR"}) {
    const char* value = std::getenv(var);
    if (!value || !utf8::valid(value)) continue;
    std::error_code ec;
    const std::filesystem::path dir(value);
    if (std::filesystem::is_directory(dir, ec) && parakeet_model_files_present(dir)) return dir;
  }
  auto data = platform::app_data_dir();
  if (!data) return fail("Cannot resolve data directory: " + data.error().text);
  return *data / "com.halvex.app" / "models" / kParakeetModelFolder;
}

}  // namespace hx::transcription
