/*
 * Manages the Whisper model in its one folder under the application models folder: status,
 * download and deletion all start from whisper_model_dir, and a download holds a process-wide lock
 * throughout. model_file_path then turns a file of such a folder into the text a recogniser is
 * given.
 */
#include "transcription/models/whisper_models.h"

#include <system_error>

#include <fmt/format.h>

#include "core/utf8.h"
#include "transcription/platform_gpu.h"

namespace hx::transcription::models {
namespace fs = std::filesystem;
namespace {

DownloadLock& whisper_download_lock() {
  static DownloadLock* lock = new DownloadLock();
  return *lock;
}

}  // namespace

json::Ordered whisper_model_status_to_json(const WhisperModelStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["installed"] = s.installed;
  // WhisperModelStatus has no such field, so the key is a constant.
  o["loaded"] = false;
  o["path"] = s.path ? json::Ordered(*s.path) : json::Ordered(nullptr);
  o["provider"] = s.provider ? json::Ordered(*s.provider) : json::Ordered(nullptr);
  return o;
}

Result<fs::path> whisper_model_dir() {
  auto models = app_models_dir();
  if (!models) return fail(models.error().context("Cannot resolve Whisper model directory: "));
  return *models / kWhisperModelName;
}

bool whisper_model_files_present(const fs::path& folder) { return files_present(folder, kWhisperFiles); }

Result<WhisperModelStatus> whisper_model_status() {
  const fs::path folder = HX_TRY(whisper_model_dir());
  WhisperModelStatus s;
  s.installed = whisper_model_files_present(folder);
  // Path and provider stay empty for an incomplete folder and become null in the JSON.
  if (s.installed) {
    s.path = utf8::lossy(folder.string());
    // Whisper recognisers try DirectML only where it is available.
    s.provider = directml_available() ? "GPU (DirectML)" : "CPU";
  }
  return s;
}

Result<fs::path> download_whisper_model_files(const ModelHost& host) {
  DownloadLock& lock = whisper_download_lock();
  DownloadLock::Guard hold(lock);
  // Tested once the guard is held and before the folder is touched.
  if (lock.poisoned()) return fail("Whisper download lock poisoned");
  const fs::path folder = HX_TRY(whisper_model_dir());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Failed to create Whisper directory: {}", ec.message()));
  for (auto file : kWhisperFiles) {
    // The cache key is the prefix, a slash and the file name, so the names in kWhisperFiles serve
    // for both the disk and the key.
    auto r = host.cache.ensure_model_file(host.events, folder / file, fmt::format("{}/{}", kWhisperKeyPrefix, file));
    if (!r) return fail(r.error().context(fmt::format("Failed to download Whisper {}: ", file)));
  }
  // A last look at the disk, so that success means the whole set is there and not just that the
  // calls succeeded.
  if (!whisper_model_files_present(folder)) return fail("Whisper model is missing required files after download");
  return folder;
}

Status delete_whisper_model_files() {
  const fs::path folder = HX_TRY(whisper_model_dir());
  std::error_code ec;
  // The link itself is examined, not its target, and a folder that is not there makes deletion
  // succeed.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return fail(fmt::format("Failed to delete Whisper: {}", ec.message()));
  }
  return ok();
}

std::expected<std::string, ModelPathError> model_file_path(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / name;
  std::error_code ec;
  (void)fs::status(path, ec);
  // Any error in reading the metadata counts as not installed, whatever its cause.
  if (ec) return std::unexpected(ModelPathError{ModelPathError::Kind::NotInstalled, "Local model is not installed"});
  // The lossy text goes into the message alone; as a path it could name another file.
  if (!utf8::valid(path.string()))
    return std::unexpected(
        ModelPathError{ModelPathError::Kind::InvalidPath, fmt::format("Invalid path: {}", utf8::lossy(path.string()))});
  return path.string();
}

}  // namespace hx::transcription::models
