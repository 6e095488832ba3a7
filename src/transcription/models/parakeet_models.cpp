#include "transcription/models/parakeet_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/os_error.h"
#include "core/regular_file.h"
#include "core/utf8.h"
#include "core/whole_file.h"
#include "infra/model_cache/archive.h"
#include "infra/model_cache/download.h"

namespace hx::transcription::models {
namespace fs = std::filesystem;
using infra::model_cache::sha256_file;
namespace {

constexpr std::string_view kTarget = "app_lib::transcription::model_manager";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::uint64_t kArchiveMargin = 64ull * 1024 * 1024;

DownloadLock& parakeet_download_lock() {
  static DownloadLock* lock = new DownloadLock();
  return *lock;
}

std::string key_for(std::string_view file) { return fmt::format("{}/{}", kParakeetKeyPrefix, file); }

// A small file's bytes, opened without following a link.
Result<std::string> read_whole_regular_file(const fs::path& path) {
  auto fd = HX_TRY(open_regular_file(path, O_RDONLY));
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<json::Json> read_json_file(const fs::path& path) {
  // Through the one safe open: a FIFO in the manifest's place is refused, not
  // waited on (while the download lock is held).
  auto text = HX_TRY(read_whole_regular_file(path));
  return json::parse(text);
}

// The digest that a parsed manifest lists for `file`, when it lists one.
std::optional<std::string> manifest_digest(const json::Json& manifest, std::string_view file) {
  if (!manifest.is_object()) return std::nullopt;
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_object()) return std::nullopt;
  auto entry = files->find(file);
  if (entry == files->end() || !entry->is_object()) return std::nullopt;
  auto sha = entry->find("sha256");
  if (sha == entry->end() || !sha->is_string()) return std::nullopt;
  return sha->get<std::string>();
}

// The local check of one file: it is a regular file whose digest is exactly
// the one the folder's manifest lists.
bool file_matches_local_manifest(const fs::path& folder, std::string_view file) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / file, ec)) return false;
  auto manifest = read_json_file(folder / kManifestName);
  if (!manifest) return false;
  auto expected = manifest_digest(*manifest, file);
  if (!expected) return false;
  auto digest = sha256_file(folder / file);
  return digest && *digest == *expected;
}

Status fetch_from_manifest(const ModelHost& host, const fs::path& cache) {
  HX_TRY_STATUS(host.cache.ensure_model_file(host.events, cache / kManifestName, key_for(kManifestName)));
  for (auto file : kParakeetFiles) {
    if (file_matches_local_manifest(cache, file)) continue;
    HX_TRY_STATUS(host.cache.ensure_model_file(host.events, cache / file, key_for(file)));
  }
  return ok();
}

// The archive route: the release archive is unpacked into a folder of its
// own, its four files are checked against the cache folder's manifest (the
// one fetched from the model server), and only then do they replace the
// cache folder's files. Without that manifest nothing vouches for the
// archive, so it is neither downloaded nor used; `why` tells why the model
// server route failed.
// The most the release archive may unpack to: the model server's published
// sizes of the four files, with room for the archive's other small files
// (examples, notes). Without those sizes nothing bounds an archive that
// unpacks to far more than it holds, so it is not unpacked.
Result<std::uint64_t> archive_unpack_budget(const ModelHost& host) {
  auto published = host.cache.manifest_files();
  std::uint64_t sum = 0;
  for (auto file : kParakeetFiles) {
    const std::string path = fmt::format("{}/{}", kParakeetKeyPrefix.substr(1), file);
    const infra::model_cache::ModelManifestFile* entry = nullptr;
    if (published)
      for (const auto& f : *published)
        if (f.path == path) {
          entry = &f;
          break;
        }
    if (!entry)
      return fail(fmt::format("Cannot unpack the model archive: the model server lists no size for {}", file));
    sum += entry->size;
  }
  return sum + sum / 8 + kArchiveMargin;
}

// Whether `path` is, itself and not through a link, a folder (S_IFDIR) or a
// regular file (S_IFREG).
bool real_entry(const fs::path& path, mode_t type) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// The unpacking folders (".<model id>.unpack-<pid>-<n>") that no running
// download fills any more: those a killed program left, and any of this
// process (downloads take turns under the download lock).
void remove_left_over_unpack_folders(const fs::path& models) {
  const std::string prefix = fmt::format(".{}.unpack-", kParakeetModelId);
  std::error_code ec;
  for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) ||
        !infra::model_cache::tag_is_left_over(std::string_view(name).substr(prefix.size())))
      continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);  // one that cannot go is tried again by the next download
  }
}

Status download_parakeet_archive(const ModelHost& host, const std::filesystem::path& models);

Status extract_parakeet_archive(const ModelHost& host, const std::filesystem::path& archive,
                                const std::filesystem::path& target, std::optional<std::uint64_t> max_bytes);

Status archive_route(const ModelHost& host, const fs::path& models, const fs::path& cache, const std::string& why) {
  std::error_code ec;
  if (!fs::is_regular_file(cache / kManifestName, ec))
    return fail(fmt::format("Cannot verify the model archive without its manifest: {}", why));
  const std::uint64_t budget = HX_TRY(archive_unpack_budget(host));
  HX_TRY_STATUS(download_parakeet_archive(host, models));
  const fs::path archive = models / kParakeetArchiveName;

  const fs::path staging =
      models / fmt::format(".{}.unpack-{}", kParakeetModelId, infra::model_cache::unique_file_tag());
  fs::create_directories(staging, ec);
  if (ec) return fail(fmt::format("Failed to create directory: {}", ec.message()));
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{staging};

  // An archive that does not unpack to the model would fail the same way on
  // every later attempt, since a present archive is reused: it goes, and the
  // next download fetches it anew.
  auto drop_archive = [&](Error error) -> Status {
    std::error_code ignored;
    fs::remove(archive, ignored);
    return fail(std::move(error));
  };
  if (auto unpacked = extract_parakeet_archive(host, archive, staging, budget); !unpacked)
    return drop_archive(std::move(unpacked.error()));
  const fs::path unpacked = staging / kParakeetLegacyName;
  // The files are taken only as they were unpacked, never through a link:
  // the folder and each file must be what their names say.
  if (!real_entry(unpacked, S_IFDIR)) return drop_archive(Error("Model is missing required files after download"));
  for (auto file : kParakeetFiles)
    if (!real_entry(unpacked / file, S_IFREG))
      return drop_archive(Error("Model is missing required files after download"));
  // The manifest goes in as a new file renamed into place, so a link of that
  // name in the archive is replaced, not written through.
  auto manifest = read_whole_regular_file(cache / kManifestName);
  if (!manifest) return fail(manifest.error().context("Failed to move model: "));
  if (auto copied = write_whole_file(unpacked / kManifestName, *manifest); !copied)
    return fail(copied.error().context("Failed to move model: "));
  if (auto verified = verify_parakeet_manifest(unpacked); !verified) return drop_archive(std::move(verified.error()));
  for (auto file : kParakeetFiles) {
    fs::rename(unpacked / file, cache / file, ec);
    if (ec) return fail(fmt::format("Failed to move model: {}", ec.message()));
  }
  return ok();
}

}  // namespace

json::Ordered parakeet_model_status_to_json(const ParakeetModelStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["installed"] = s.installed;
  o["loaded"] = s.loaded;
  o["path"] = s.path ? json::Ordered(*s.path) : json::Ordered(nullptr);
  o["provider"] = s.provider ? json::Ordered(*s.provider) : json::Ordered(nullptr);
  o["source"] = s.source;
  o["manifestValid"] = nullptr;
  return o;
}

namespace {

// The application data folder's models/<name>.
Result<fs::path> models_subdir(std::string_view name) {
  auto models = app_models_dir();
  if (!models) return fail(models.error().context("Cannot resolve data directory: "));
  return *models / name;
}

// PARAKEET_MODEL_DIR, then SHERPA_ONNX_MODEL_DIR: the first that names an
// existing folder.
std::optional<fs::path> parakeet_model_dir_from_env() {
  for (const char* name : {"PARAKEET_MODEL_DIR", "SHERPA_ONNX_MODEL_DIR"}) {
    auto p = env_path(name);
    std::error_code ec;
    if (p && fs::is_directory(*p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace

bool parakeet_model_files_present(const fs::path& folder) { return files_present(folder, kParakeetFiles); }

Result<ParakeetModelLocation> resolve_parakeet_model_dir() {
  const fs::path cache = HX_TRY(models_subdir(kParakeetModelId));
  const fs::path legacy = HX_TRY(models_subdir(kParakeetLegacyName));
  if (auto env = parakeet_model_dir_from_env(); env && parakeet_model_files_present(*env))
    return ParakeetModelLocation{*env, "env"};
  if (parakeet_model_files_present(cache)) return ParakeetModelLocation{cache, "cache"};
  if (parakeet_model_files_present(legacy)) {
    std::error_code ec;
    if (cache.has_parent_path()) fs::create_directories(cache.parent_path(), ec);
    fs::rename(legacy, cache, ec);
    if (!ec) {
      log::info(kTarget, "Parakeet: migrated legacy model to {}", cache.string());
      return ParakeetModelLocation{cache, "cache"};
    }
    log::warn(kTarget, "Parakeet: legacy migration failed ({}); using legacy path", ec.message());
    log::info(kTarget, "Parakeet: using legacy downloaded model at {}", legacy.string());
    return ParakeetModelLocation{legacy, "legacy_cache"};
  }
  return ParakeetModelLocation{cache, "missing"};
}

Result<ParakeetModelStatus> parakeet_model_status(bool loaded, std::optional<std::string> provider) {
  auto location = HX_TRY(resolve_parakeet_model_dir());
  const bool installed = parakeet_model_files_present(location.path);
  log::info(kTarget, "Parakeet model status: installed={} source={} path={} loaded={} provider={}", installed,
            location.source, location.path.string(), loaded,
            provider ? fmt::format("Some(\"{}\")", *provider) : std::string("None"));
  ParakeetModelStatus s;
  s.installed = installed;
  s.loaded = loaded;
  if (installed && utf8::valid(location.path.string())) s.path = location.path.string();
  s.provider = std::move(provider);
  s.source = location.source;
  return s;
}

Status verify_parakeet_manifest(const fs::path& folder) {
  const fs::path manifest_path = folder / kManifestName;
  auto text = read_whole_regular_file(manifest_path);
  if (!text) return fail(text.error().context(fmt::format("Missing model manifest ({}): ", manifest_path.string())));
  auto doc = json::parse(*text);
  if (!doc) return fail(doc.error().context("Invalid model manifest: "));
  auto files = doc->is_object() ? doc->find("files") : doc->end();
  if (!doc->is_object() || files == doc->end() || !files->is_object())
    return fail("Model manifest is missing the files section");
  for (auto file : kParakeetFiles) {
    auto expected = manifest_digest(*doc, file);
    if (!expected) return fail(fmt::format("Manifest is missing SHA for {}", file));
    auto digest = sha256_file(folder / file);
    if (!digest) return fail(digest.error().context(fmt::format("Cannot read {}: ", (folder / file).string())));
    if (*digest != *expected) return fail(fmt::format("SHA-256 mismatch for {}", file));
  }
  return ok();
}

Result<fs::path> ensure_parakeet_model(const ModelHost& host) {
  DownloadLock& lock = parakeet_download_lock();
  DownloadLock::Guard hold(lock);
  if (lock.poisoned()) return fail("Download lock poisoned");

  const fs::path cache = HX_TRY(models_subdir(kParakeetModelId));
  std::error_code ec;
  if (parakeet_model_files_present(cache)) {
    if (verify_parakeet_manifest(cache)) return cache;
    log::warn(kTarget, "Parakeet cache failed manifest verification; re-downloading");
    fs::remove_all(cache, ec);
  }
  if (!cache.has_parent_path()) return fail("Missing models directory");
  const fs::path models = cache.parent_path();
  fs::create_directories(models, ec);
  if (ec) return fail(fmt::format("Failed to create directory: {}", ec.message()));
  remove_left_over_unpack_folders(models);
  fs::create_directories(cache, ec);
  if (ec) return fail(fmt::format("Failed to create model directory: {}", ec.message()));

  // The model server first; any failure there switches to the archive.
  if (auto fetched = fetch_from_manifest(host, cache); !fetched || !parakeet_model_files_present(cache))
    HX_TRY_STATUS(archive_route(host, models, cache,
                                fetched ? "Model is missing required files after download" : fetched.error().text));

  if (!parakeet_model_files_present(cache)) return fail("Model is missing required files after download");
  if (auto verified = verify_parakeet_manifest(cache); !verified) {
    // Files that fail their digests are no model: they go, so the status
    // does not report them installed and the next download starts afresh.
    fs::remove_all(cache, ec);
    return fail(verified.error());
  }
  return cache;
}

namespace {

Status download_parakeet_archive(const ModelHost& host, const fs::path& models) {
  const fs::path archive = models / kParakeetArchiveName;
  std::error_code ec;
  if (fs::is_regular_file(archive, ec)) return ok();
  return infra::model_cache::download_to_file(host.events, host.parakeet_archive_url, archive,
                                              std::string(kParakeetArchiveName), std::nullopt, std::nullopt);
}

// Unpacks at most `max_bytes` (when given) into `target`.
Status extract_parakeet_archive(const ModelHost& host, const fs::path& archive, const fs::path& target,
                                std::optional<std::uint64_t> max_bytes) {
  if (auto s = infra::model_cache::extract_tar_bz2(archive, target, {max_bytes}); !s)
    return fail(s.error().context("Failed to extract archive: "));
  infra::model_cache::emit_model_download_progress(host.events, std::string(kParakeetModelId), 1, 1, true,
                                                   std::nullopt);
  return ok();
}

}  // namespace

void remove_left_over_parakeet_unpacking() {
  auto models = app_models_dir();
  if (!models) return;
  // Under the download lock, so a download of this process that is running
  // keeps its folder.
  DownloadLock& lock = parakeet_download_lock();
  DownloadLock::Guard hold(lock);
  remove_left_over_unpack_folders(*models);
}

Status delete_parakeet_model_files() {
  const fs::path cache = HX_TRY(models_subdir(kParakeetModelId));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(cache, ec))) {
    fs::remove_all(cache, ec);
    if (ec) return fail(fmt::format("Failed to delete model: {}", ec.message()));
  }
  const fs::path legacy = HX_TRY(models_subdir(kParakeetLegacyName));
  if (fs::exists(fs::symlink_status(legacy, ec))) {
    fs::remove_all(legacy, ec);
    if (ec) return fail(fmt::format("Failed to delete legacy model: {}", ec.message()));
  }
  if (cache.has_parent_path()) {
    const fs::path archive = cache.parent_path() / kParakeetArchiveName;
    if (fs::is_regular_file(archive, ec)) fs::remove(archive, ec);
  }
  return ok();
}

}  // namespace hx::transcription::models
