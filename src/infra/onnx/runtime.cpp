/*
 * Brings ONNX Runtime into the process on first demand and hands out its API table and
 * environment. ensure_ort_runtime takes the first candidate path that is a regular file, and load
 * opens it, asks for the API version and builds the environment before it publishes anything. The
 * results sit in one mutex-guarded Loader, so a caller needs a successful ensure_ort_runtime
 * behind it before using what ort_api and ort_env return.
 */
#include "infra/onnx/runtime.h"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8.h"

namespace hx::onnx {
namespace {

constexpr const char* kLibraryName = "libonnxruntime.so";
constexpr const char* kLogTarget = "app_lib::infra::ort_runtime";

// The mutex guards the other fields. They are filled together at the end of a successful load and
// not changed again, so the pointers stay usable after the lock is dropped.
struct Loader {
  std::mutex mutex;
  bool loaded = false;
  std::filesystem::path path;
  void* handle = nullptr;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
};

Loader& loader() {
  static Loader* l = new Loader();  // kept for the life of the process
  return *l;
}

std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

// A link counts by what it points to: one to a regular file passes, a dangling one or one to a
// folder does not.
bool usable(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(p, ec);
  if (ec) return false;
  if (std::filesystem::is_symlink(st)) st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::is_regular_file(st);
}

// Takes the message out of a status and releases it.
std::string status_text(const OrtApi* api, OrtStatus* status) {
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text;
}

Status load(Loader& l, const std::filesystem::path& path) {
  // Clears an older error, so the text read after a failed dlopen belongs to this call.
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols out of later lookups.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    return fail(fmt::format("Failed to load ONNX Runtime: {}", e ? e : "dlopen failed"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  // GetApi answers null when the library is too old for the requested version.
  const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api) {
    std::string why = !get_base ? "the library has no OrtGetApiBase"
                                : fmt::format("the library ({}) does not offer API version {}",
                                              base && base->GetVersionString ? base->GetVersionString() : "?",
                                              ORT_API_VERSION);
    dlclose(handle);
    return fail(fmt::format("Failed to load ONNX Runtime: {}", why));
  }

  OrtThreadingOptions* threading = nullptr;
  OrtEnv* env = nullptr;
  OrtStatus* st = api->CreateThreadingOptions(&threading);
  if (!st) st = api->SetGlobalIntraOpNumThreads(threading, intra_op_thread_cap());
  if (!st) st = api->SetGlobalInterOpNumThreads(threading, 1);
  // Idle pool threads sleep instead of spinning: the machine is shared with
  // decoding and the other models.
  if (!st) st = api->SetGlobalSpinControl(threading, 0);
  if (!st) st = api->CreateEnvWithGlobalThreadPools(ORT_LOGGING_LEVEL_WARNING, "halvex", threading, &env);
  if (threading) api->ReleaseThreadingOptions(threading);
  if (st) {
    // The text is copied and the status released while the library is still mapped, because both
    // calls run its code.
    std::string text = status_text(api, st);
    dlclose(handle);
    return fail(fmt::format("Failed to load ONNX Runtime: {}", text));
  }
  l.handle = handle;
  l.api = api;
  l.env = env;
  l.path = path;
  l.loaded = true;
  return ok();
}

}  // namespace

std::vector<std::filesystem::path> ort_library_candidates() {
  std::vector<std::filesystem::path> out;
  // A value that is not valid UTF-8 is skipped.
  if (const char* v = std::getenv("HALVEX_ORT_DLL"); v && *v && utf8::valid(v)) out.emplace_back(v);
  out.push_back(program_folder() / kLibraryName);
  out.push_back(std::filesystem::path(HALVEX_PREBUILT_LIB_DIR) / kLibraryName);
  return out;
}

std::optional<std::filesystem::path> find_ort_library() {
  for (auto& c : ort_library_candidates())
    if (usable(c)) return c;
  return std::nullopt;
}

Status ensure_ort_runtime() {
  Loader& l = loader();
  // Held through the search and the load, so threads that arrive together wait and then find the
  // library loaded.
  std::lock_guard lock(l.mutex);
  if (l.loaded) return ok();
  auto path = find_ort_library();
  if (!path) return fail(fmt::format("{} not found ({} or next to the exe)", kLibraryName, HALVEX_PREBUILT_LIB_DIR));
  log::info(kLogTarget, "ORT loaded from {}", path->string());
  return load(l, *path);
}

std::optional<std::filesystem::path> loaded_ort_library() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  if (!l.loaded) return std::nullopt;
  return l.path;
}

const OrtApi* ort_api() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  return l.api;
}

OrtEnv* ort_env() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  return l.env;
}

int intra_op_thread_cap() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 2;
  return static_cast<int>(std::min(n, 8u));
}

}  // namespace hx::onnx
