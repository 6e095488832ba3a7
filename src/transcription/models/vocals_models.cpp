/*
 * Picks the folder that holds the vocal-isolation model, reports on it, fills it through the
 * host's file cache and removes it. Status and download both start from resolve_vocals_model_dir,
 * so they work on the same folder, while deletion goes straight to the default one. Downloads take
 * a process-wide lock before they resolve or create anything.
 */
#include "transcription/models/vocals_models.h"

#include <system_error>

#include <fmt/format.h>

#include "core/utf8.h"

namespace hx::transcription::models {
namespace fs = std::filesystem;
namespace {

DownloadLock& vocals_download_lock() {
  // Allocated once and not freed, so the lock outlives the static objects destroyed at program
  // exit.
  static DownloadLock* lock = new DownloadLock();
  return *lock;
}

}  // namespace

json::Ordered vocals_model_status_to_json(const VocalsModelStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["installed"] = s.installed;
  // An absent path is written as JSON null, so the key is there either way.
  o["path"] = s.path ? json::Ordered(*s.path) : json::Ordered(nullptr);
  o["provider"] = s.provider ? json::Ordered(*s.provider) : json::Ordered(nullptr);
  return o;
}

bool vocals_model_files_present(const fs::path& folder) { return files_present(folder, kVocalsFiles); }

namespace {

// The application data folder's models/uvr-mdx-net-voc-ft.
Result<fs::path> default_vocals_model_dir() {
  auto models = app_models_dir();
  if (!models) return fail(models.error().context("Cannot resolve vocals model directory: "));
  return *models / kVocalsModelName;
}

}  // namespace

Result<fs::path> resolve_vocals_model_dir(const fs::path& dev_dir) {
  // A variable whose folder lacks one of the files is passed over without an error.
  for (const char* name : {"HALVEX_VOCALS_MODEL_DIR", "HALVEX_DEMUCS_MODEL_DIR"})
    if (auto p = env_path(name); p && vocals_model_files_present(*p)) return *p;
  const fs::path fallback = HX_TRY(default_vocals_model_dir());
  if (vocals_model_files_present(fallback)) return fallback;
  if (!dev_dir.empty() && vocals_model_files_present(dev_dir)) return dev_dir;
  // A returned folder may be incomplete or not exist yet; the download creates and fills it, and
  // the status checks its files again.
  return fallback;
}

Result<VocalsModelStatus> vocals_model_status(const fs::path& dev_dir, bool use_directml) {
  const fs::path folder = HX_TRY(resolve_vocals_model_dir(dev_dir));
  VocalsModelStatus s;
  s.installed = vocals_model_files_present(folder);
  if (s.installed) {
    s.path = utf8::lossy(folder.string());
    s.provider = use_directml ? "GPU (DirectML)" : "CPU";
  }
  return s;
}

Result<fs::path> download_vocals_model(const ModelHost& host) {
  DownloadLock& lock = vocals_download_lock();
  DownloadLock::Guard hold(lock);
  if (lock.poisoned()) return fail("Vocals model download lock poisoned");
  const fs::path folder = HX_TRY(resolve_vocals_model_dir(host.vocals_dev_dir));
  std::error_code ec;
  // An existing folder is no error here, so a repeated download goes on to the files.
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Failed to create vocals model directory: {}", ec.message()));
  for (auto file : kVocalsFiles) {
    // The first failure ends the loop and leaves the files before it in place.
    auto r = host.cache.ensure_model_file(host.events, folder / file, fmt::format("{}/{}", kVocalsKeyPrefix, file));
    if (!r) return fail(r.error().context(fmt::format("Failed to download {}: ", file)));
  }
  if (!vocals_model_files_present(folder)) return fail("Vocals model is missing required files after download");
  return folder;
}

Status delete_vocals_model_files(const std::function<Status()>& drop_cached_session) {
  const fs::path folder = HX_TRY(default_vocals_model_dir());
  std::error_code ec;
  // symlink_status looks at a link itself, so a link whose target is gone is still removed. A
  // missing folder counts as deleted.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return fail(fmt::format("Failed to delete vocals model: {}", ec.message()));
  }
  // Reached only when removal did not fail; an empty function is skipped.
  if (drop_cached_session) HX_TRY_STATUS(drop_cached_session());
  return ok();
}

}  // namespace hx::transcription::models
