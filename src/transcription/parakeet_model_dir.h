#pragma once
// Where the engine looks for the Parakeet model files. The engine only needs
// a folder, so the service takes a resolver; the program's is the model
// manager's rule (`models::resolve_parakeet_model_dir`), the one the model
// status, the probe, the jobs and the direct commands all share.

#include <filesystem>
#include <functional>

#include "core/result.h"

namespace hx::transcription {

// The model folder, or the text of why it cannot be resolved.
using ParakeetModelResolver = std::function<Result<std::filesystem::path>()>;

// The folder of `models::resolve_parakeet_model_dir`: a complete folder named
// by PARAKEET_MODEL_DIR or SHERPA_ONNX_MODEL_DIR, else the cache folder (a
// complete folder of the older layout is moved there first), else the older
// folder when it cannot be moved; with no complete folder, the cache folder.
// "Cannot resolve data directory: …" without an application data folder.
Result<std::filesystem::path> default_parakeet_model_dir();

// "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx" and
// "tokens.txt" all exist in the folder as regular files.
bool parakeet_model_files_present(const std::filesystem::path& dir);

}  // namespace hx::transcription
