#pragma once
// The model server's manifest and verified model files.
//
// The model server publishes "model-manifest.json" below its base address,
// listing every downloadable file with its size and SHA-256. A ModelCache
// fetches that manifest once (a failed fetch is retried by the next call),
// makes a local file hold exactly a published file, and remembers the files
// it verified so that each is hashed at most once per run. Calls for one
// destination file are kept apart by a lock of their own, so two callers
// never download one file together.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/event_sink.h"

namespace hx::infra::model_cache {

struct ModelManifestFile {
  std::string path;  // the key without its leading "/", compared exactly
  std::string sha256;
  std::uint64_t size = 0;
};

struct ModelManifest {
  std::uint32_t version = 0;
  std::vector<ModelManifestFile> files;
};

// Reads a manifest document (objects or arrays of the fields in order).
Result<ModelManifest> read_model_manifest(const json::Json& value);

// How a call of ensure_model_file failed.
struct ModelFileError {
  ErrorKind kind = ErrorKind::internal;
  std::string text;
  // The manifest or the file could not be fetched (no answer, a non-2xx
  // status, a body that broke off).
  bool unreachable = false;
  // The local file was compared with the manifest and found to differ.
  bool local_differs = false;

  Error to_error() const { return Error(kind, text); }
};

class ModelCache {
 public:
  explicit ModelCache(std::string server_base);

  // The process-wide cache on model_server_base(), made on first use.
  static ModelCache& global();

  const std::string& server_base() const { return base_; }

  // Makes `destination` hold the published file of `key` ("/models/<folder>/
  // <file>", leading slashes in any number), downloading it when it is
  // missing or differs. Blocking.
  std::expected<void, ModelFileError> ensure(platform::EventSink& events, const std::filesystem::path& destination,
                                             std::string_view key);
  Status ensure_model_file(platform::EventSink& events, const std::filesystem::path& destination, std::string_view key);

  // The manifest's files: the cached copy, or one fetch.
  std::expected<std::vector<ModelManifestFile>, ModelFileError> manifest_files();

  bool is_verified(const std::filesystem::path& destination);

 private:
  void remember_verified_model_file(const std::filesystem::path& destination);
  std::shared_ptr<std::mutex> destination_lock(const std::filesystem::path& destination);

  std::string base_;
  std::mutex manifest_mutex_;
  std::optional<ModelManifest> manifest_;
  std::mutex verified_mutex_;
  std::set<std::filesystem::path> verified_;
  std::mutex locks_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace hx::infra::model_cache
