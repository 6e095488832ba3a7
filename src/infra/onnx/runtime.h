#pragma once
// ONNX Runtime, loaded at run time. The program does not link the library:
// ensure_ort_runtime() finds it, opens it with dlopen, checks that it offers
// the C API version our header was written against, and creates the one
// environment of the process, whose shared thread pool every session uses.
//
// This folder is the only place in the tree that calls the ONNX Runtime C API.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.h"

struct OrtApi;
struct OrtEnv;

namespace hx::onnx {

// Library candidates in the order they are tried: HALVEX_ORT_DLL (when set),
// libonnxruntime.so beside the running program, and the set-up's copy in the
// prebuilt library folder.
std::vector<std::filesystem::path> ort_library_candidates();

// The first candidate that names an existing regular file.
std::optional<std::filesystem::path> find_ort_library();

// Loads the library and creates the environment once per process. Idempotent
// and cheap once loaded; a failed attempt changes nothing, so a later call
// searches again. Errors: "libonnxruntime.so not found (… or next to the
// exe)" or "Failed to load ONNX Runtime: {}". Only the first usable candidate
// is tried; its failure is the answer.
Status ensure_ort_runtime();

// The library file that was loaded, once loaded.
std::optional<std::filesystem::path> loaded_ort_library();

// The API table and the environment; null until ensure_ort_runtime succeeded.
const OrtApi* ort_api();
OrtEnv* ort_env();

// Threads of the environment's shared intra-op pool: the hardware threads,
// capped at 8 (2 when the count is unknown). All sessions share this one
// pool, so the face, object and pose models running side by side do not
// start a pool each.
int intra_op_thread_cap();

}  // namespace hx::onnx
