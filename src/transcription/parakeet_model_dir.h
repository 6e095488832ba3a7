#pragma once
// Where the Parakeet model files are looked for. The model manager owns the
// full rules (downloads, legacy folders); the engine only needs a folder, so
// it takes a resolver and ships a small default one.

#include <filesystem>
#include <functional>

#include "core/result.h"

namespace hx::transcription {

inline constexpr const char* kParakeetModelFolder = "nemo-parakeet-tdt-0.6b-v3-int8";

// The model folder, or the text of why it cannot be resolved.
using ParakeetModelResolver = std::function<Result<std::filesystem::path>()>;

// PARAKEET_MODEL_DIR, then SHERPA_ONNX_MODEL_DIR, when it names a folder that
// holds the model files; else models/nemo-parakeet-tdt-0.6b-v3-int8 in the
// application data folder ("Cannot resolve data directory: …").
Result<std::filesystem::path> default_parakeet_model_dir();

// "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx" and
// "tokens.txt" all exist in the folder as regular files.
bool parakeet_model_files_present(const std::filesystem::path& dir);

}  // namespace hx::transcription
