#pragma once
// The file-level tools of the model cache: one verified download into its
// final place, hashing a local file, and the "model-download" progress event.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/event_sink.h"

namespace hx::infra::model_cache {

inline constexpr std::string_view kModelDownloadEvent = "model-download";

// The payload of one "model-download" event.
struct ModelDownloadPayload {
  std::string path;  // the transfer's label: a file key, or an archive's name
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool done = false;
  std::optional<std::string> error;
};

// Sends one "model-download" event; a failing sink never stops the caller.
void emit_model_download_progress(platform::EventSink& events, std::string path, std::uint64_t received,
                                  std::optional<std::uint64_t> total, bool done,
                                  std::optional<std::string> error) noexcept;

// Why a download failed, for callers that treat an unreachable server apart
// from a wrong file.
enum class DownloadFailure {
  Local,        // folders, the temporary file, writing, renaming
  Unreachable,  // no answer, a non-2xx status, or a body that broke off
  Mismatch,     // the body's length or digest is not the expected one
};

struct DownloadError {
  DownloadFailure kind;
  std::string text;

  // Local work and an unreachable server are io, a body other than the
  // expected one invalid_input.
  Error to_error() const {
    switch (kind) {
      case DownloadFailure::Local:
      case DownloadFailure::Unreachable: return Error(ErrorKind::io, text);
      case DownloadFailure::Mismatch: return Error(ErrorKind::invalid_input, text);
    }
    return Error(text);
  }
};

struct DownloadRequest {
  std::string address;
  std::filesystem::path destination;
  std::string progress_path;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;  // hexadecimal, any letter case
};

// Downloads `address` into `destination` through a temporary file beside it
// with a name of its own, hashing the bytes as they arrive, and replaces the
// destination in one rename only when the length and digest are the
// expected ones. Events: one at the start, one per 512 KiB more, one last
// with `done` true. The temporary files that earlier downloads of the same
// destination left behind (remove_stale_partial_downloads) go first; callers
// keep downloads of one destination apart.
std::expected<void, DownloadError> download_file(platform::EventSink& events, const DownloadRequest& request);

Status download_to_file(platform::EventSink& events, const std::string& address,
                        const std::filesystem::path& destination, const std::string& progress_path,
                        std::optional<std::uint64_t> expected_size, std::optional<std::string> expected_sha256);

// The SHA-256 of a file as 64 lower-case hexadecimal characters.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Equal digests, ASCII letter case ignored.
bool same_digest(std::string_view a, std::string_view b);

// A tag no other caller in this process or another one gets: the process id
// and a counter.
std::string unique_file_tag();

// Whether a file or folder named with `tag` ("<pid>-<n>", as unique_file_tag
// makes it) is left over: one of this process (whose callers keep their work
// on one name apart, so an earlier one has ended), or of a process that has
// ended (a killed program). False for any other text.
bool tag_is_left_over(std::string_view tag);

// The temporary file a download into `destination` writes: the destination's
// extension followed by ".part" ("model.onnx" → "model.onnx.part", "tokens" →
// "tokens..part"), with `tag` before that extension so that concurrent
// downloads never share one file ("model.<tag>.onnx.part").
std::filesystem::path temporary_download_path(const std::filesystem::path& destination, std::string_view tag);

}  // namespace hx::infra::model_cache
