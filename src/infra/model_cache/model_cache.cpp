/*
 * Keeps local model files equal to what the model server's manifest publishes. ensure finds the
 * key in the list from manifest_files, takes the destination's own lock, and then accepts the file
 * because it was verified earlier, because its size and hash match, or after a download. Separate
 * mutexes guard the manifest, the set of verified files and the map of locks. The last two are
 * held only for a lookup or an insertion, while a destination's lock is held through hashing and
 * downloading.
 */
#include "infra/model_cache/model_cache.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "infra/model_cache/download.h"
#include "infra/model_cache/fetch.h"

#ifndef HALVEX_MODEL_SERVER_BASE
#define HALVEX_MODEL_SERVER_BASE ""
#endif

namespace hx::infra::model_cache {
namespace fs = std::filesystem;
using json::Json;
namespace {

// A manifest larger than this is not a manifest.
constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// target changes only when the read succeeds, so a value of the wrong type leaves it as it was.
template <class T>
Status put(T& target, const Json& value) {
  auto r = json::read<T>(value);
  if (!r) return fail(r.error());
  target = std::move(*r);
  return ok();
}

// Reads a record of `N` fields from an object (any order, unknown keys
// ignored, each required) or from an array of exactly the fields in order.
template <class Record, std::size_t N>
Result<Record> read_record(const Json& value, std::string_view expecting, std::string_view expecting_length,
                           const std::array<std::pair<std::string_view, Status (*)(Record&, const Json&)>, N>& fields) {
  Record record;
  if (value.is_object()) {
    // The table drives the loop, so unknown keys are never looked at, and of several missing
    // fields the first in table order is reported.
    for (const auto& [key, read] : fields) {
      auto it = value.find(key);
      if (it == value.end()) return fail(json::missing_field(key));
      HX_TRY_STATUS(read(record, *it));
    }
    return record;
  }
  if (value.is_array()) {
    if (value.size() != N) return fail(json::invalid_length(value.size(), expecting_length));
    for (std::size_t i = 0; i < N; ++i) HX_TRY_STATUS(fields[i].second(record, value[i]));
    return record;
  }
  return fail(json::invalid_type(value, expecting));
}

Result<ModelManifestFile> read_manifest_file(const Json& value) {
  using F = ModelManifestFile;
  // The order of this table is also the order of the array form: path, digest, size. Reordering it
  // would change which array documents are accepted.
  static const std::array<std::pair<std::string_view, Status (*)(F&, const Json&)>, 3> fields = {{
      {"path", [](F& f, const Json& v) { return put(f.path, v); }},
      {"sha256", [](F& f, const Json& v) { return put(f.sha256, v); }},
      {"size", [](F& f, const Json& v) { return put(f.size, v); }},
  }};
  return read_record<F>(value, "struct ModelManifestFile", "struct ModelManifestFile with 3 elements", fields);
}

Status read_files(ModelManifest& m, const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  m.files.clear();
  for (const auto& item : v) m.files.push_back(HX_TRY(read_manifest_file(item)));
  return ok();
}

// The result serves as a set or map key: a\b.bin and a/b.bin become one key, while file access
// keeps the caller's own path.
fs::path comparable(const fs::path& p) {
  std::string s = p.string();
  for (auto& c : s)
    if (c == '\\') c = '/';
  return fs::path(s);
}

std::string_view strip_slashes(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return key;
}

}  // namespace

Result<ModelManifest> read_model_manifest(const Json& value) {
  using M = ModelManifest;
  static const std::array<std::pair<std::string_view, Status (*)(M&, const Json&)>, 2> fields = {{
      {"version", [](M& m, const Json& v) { return put(m.version, v); }},
      {"files", read_files},
  }};
  return read_record<M>(value, "struct ModelManifest", "struct ModelManifest with 2 elements", fields);
}

namespace {

// The model server base: HALVEX_MODEL_SERVER_BASE from the environment when
// set, else the build setting of the same name; empty when neither is given.
std::string model_server_base() {
  if (const char* v = std::getenv("HALVEX_MODEL_SERVER_BASE"); v && *v) return v;
  return HALVEX_MODEL_SERVER_BASE;
}

}  // namespace

ModelCache::ModelCache(std::string server_base) : base_(std::move(server_base)) {}

ModelCache& ModelCache::global() {
  // The static is set up once even when threads race for it, and as no destructor runs at exit,
  // late threads can still use the cache.
  static ModelCache* cache = new ModelCache(model_server_base());  // lives as long as the process
  return *cache;
}

std::expected<std::vector<ModelManifestFile>, ModelFileError> ModelCache::manifest_files() {
  // The lock is held through the fetch, so callers arriving meanwhile wait and then use its
  // result. manifest_ is set only after the last check, so a failure leaves it empty for the next
  // call to try again.
  std::lock_guard lock(manifest_mutex_);
  if (manifest_) return manifest_->files;
  auto failure = [](std::string text, bool unreachable, ErrorKind kind = ErrorKind::internal) {
    return std::unexpected(ModelFileError{kind, std::move(text), unreachable, false});
  };
  // A server that is not configured, or not allowed, cannot be reached either.
  if (base_.empty()) return failure("Model manifest HTTP client error: no model server is configured", true);
  const std::string address = fmt::format("{}/model-manifest.json", base_);
  if (auto s = check_fetch_address(address); !s)
    return failure(fmt::format("Model manifest HTTP client error: {}", s.error().text), true);

  std::string body;
  // fetch reports a bad status and an oversized body alike as Handler. This text is set only for
  // the status, which counts as unreachable, while the size limit does not.
  std::optional<std::string> status_failure;
  FetchHandlers handlers;
  handlers.on_head = [&](const FetchHead& head) -> Status {
    if (head.status < 200 || head.status > 299) {
      status_failure = fmt::format("Model manifest download failed ({}): HTTP {}", address, head.status_text);
      return fail(*status_failure);
    }
    return ok();
  };
  handlers.on_chunk = [&](std::span<const std::uint8_t> bytes) -> Status {
    // The test comes before the append, so body never grows past 16 MiB, whatever length the
    // server declared.
    if (body.size() + bytes.size() > kMaxManifestBytes)
      return fail(fmt::format("Invalid model manifest ({}): larger than {} bytes", address, kMaxManifestBytes));
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return ok();
  };
  auto head = fetch(address, handlers);
  if (!head) {
    if (status_failure) return failure(*status_failure, true);
    const ErrorKind kind = head.error().to_error().kind;
    switch (head.error().kind) {
      case FetchFailure::Client:
        return failure(fmt::format("Model manifest HTTP client error: {}", head.error().text), true, kind);
      case FetchFailure::Handler: return failure(head.error().text, false, kind);
      default:
        return failure(fmt::format("Model manifest download failed ({}): {}", address, head.error().text), true, kind);
    }
  }
  auto doc = json::parse(body);
  if (!doc) return failure(fmt::format("Invalid model manifest ({}): {}", address, doc.error().text), false);
  auto manifest = read_model_manifest(*doc);
  if (!manifest) return failure(fmt::format("Invalid model manifest ({}): {}", address, manifest.error().text), false);
  if (manifest->version != 1)
    return failure(fmt::format("Unsupported model manifest version: {}", manifest->version), false);
  manifest_ = *manifest;
  return manifest_->files;
}

bool ModelCache::is_verified(const fs::path& destination) {
  std::lock_guard lock(verified_mutex_);
  return verified_.contains(comparable(destination));
}

void ModelCache::remember_verified_model_file(const fs::path& destination) {
  std::lock_guard lock(verified_mutex_);
  verified_.insert(comparable(destination));
}

std::shared_ptr<std::mutex> ModelCache::destination_lock(const fs::path& destination) {
  std::lock_guard lock(locks_mutex_);
  // Normalising makes a/./b.bin and a/b.bin share a lock. locks_mutex_ is released on return,
  // before the caller waits for the file's own mutex, so a long download does not hold up other
  // destinations.
  auto& slot = locks_[comparable(destination).lexically_normal()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<void, ModelFileError> ModelCache::ensure(platform::EventSink& events, const fs::path& destination,
                                                       std::string_view key) {
  const std::string_view manifest_path = strip_slashes(key);
  // files is this call's own copy, so entry can point into it after the manifest lock is released.
  auto files = HX_TRY(manifest_files());
  const ModelManifestFile* entry = nullptr;
  for (const auto& f : files)
    if (f.path == manifest_path) {
      entry = &f;
      break;
    }
  if (!entry)
    return std::unexpected(
        ModelFileError{ErrorKind::not_found, fmt::format("Model is not published in CDN manifest: {}", key)});

  // One caller at a time per destination: a second one waits and then finds
  // the file verified.
  auto file_lock = destination_lock(destination);
  // file_lock is declared first, so the mutex is unlocked before this reference to it goes away.
  std::lock_guard hold(*file_lock);

  std::error_code ec;
  // For a remembered file only the size is compared again. If it is missing or has another size,
  // the full check below decides.
  if (is_verified(destination)) {
    auto size = fs::file_size(destination, ec);
    if (!ec && size == entry->size) return {};
  }

  bool valid = false;
  bool present = fs::is_regular_file(destination, ec);
  if (present) {
    auto size = fs::file_size(destination, ec);
    if (ec)
      return std::unexpected(
          ModelFileError{ErrorKind::io, fmt::format("Cannot inspect model cache: {}", ec.message())});
    // A wrong size settles the matter without hashing the file.
    if (size == entry->size) {
      auto digest = sha256_file(destination);
      if (!digest) return std::unexpected(ModelFileError{digest.error().kind, digest.error().text});
      valid = same_digest(*digest, entry->sha256);
    }
  }
  if (valid) {
    remember_verified_model_file(destination);
    return {};
  }

  // The lookup used the key without its leading slashes, but the address takes it as given, so
  // that the slash separates it from base_.
  auto r = download_file(events, DownloadRequest{fmt::format("{}{}", base_, key), destination, std::string(key),
                                                 entry->size, entry->sha256});
  // A present file that matched has returned already, so present here means that the local file
  // differs. With the unreachable flag, a caller can tell that an old copy exists although the
  // server gave no new one.
  if (!r)
    return std::unexpected(ModelFileError{r.error().to_error().kind, std::move(r.error().text),
                                          r.error().kind == DownloadFailure::Unreachable, present});
  remember_verified_model_file(destination);
  return {};
}

// Passes on only the kind and text of an error; a caller that needs the unreachable or
// local_differs flag has to call ensure.
Status ModelCache::ensure_model_file(platform::EventSink& events, const fs::path& destination, std::string_view key) {
  auto r = ensure(events, destination, key);
  if (!r) return fail(r.error().to_error());
  return ok();
}

}  // namespace hx::infra::model_cache
