#pragma once
// The program's updater: asking the update server for a newer release,
// downloading its package with progress messages, verifying the package's
// signature and handing it to the installer.
//
// A check sends one GET to the filled endpoint (Accept "application/json"):
// 204 means no update; another status outside 2xx fails with
// "Could not fetch a valid release JSON from the remote"; a 2xx body is read
// as a release answer, which is an update only when its version is above the
// running one. An install sends one GET to the package address (Accept
// "application/octet-stream"), collects the body in memory, reporting
// `DownloadEvent`s, and verifies the signature before the package goes
// anywhere. Neither holds any lock; the caller keeps the found update.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "infra/update/http.h"

namespace hx::infra::update {

inline constexpr std::string_view kNotConfigured =
    "Updater is not configured: HALVEX_UPDATER_PUBKEY is missing from the build environment.";

// Largest package accepted when the release names no size for it.
inline constexpr std::uint64_t kDefaultMaxPackageBytes = 1024ull * 1024 * 1024;

// The updater's settings. `from_build` gives the program's own; tests make
// theirs with a local server and a key pair of their own.
struct UpdaterConfig {
  // The check address with its placeholders.
  std::string endpoint;
  // Base64 of the minisign public key text; blank means not configured.
  std::string pubkey;
  // Extra request headers of the updater settings.
  HeaderList headers;
  std::string install_mode = "passive";
  // Filled into the endpoint and used for the platform keys.
  std::string current_version;
  std::string target = "windows";
  std::string arch;
  std::optional<std::string> installer_kind;
  // Trust anchors for TLS instead of the system store (empty: system store).
  std::string ca_file;

  // The program's settings: the update endpoint, the key of the build setting
  // HALVEX_UPDATER_PUBKEY, the program's version and processor architecture.
  static UpdaterConfig from_build();
};

// A release found newer than the running program, with what installing needs.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string download_url;
  std::string signature;
  std::uint64_t max_size = kDefaultMaxPackageBytes;
  UpdaterConfig config;

  // `AppUpdateInfo`: {version, currentVersion, date, body}.
  json::Ordered info() const;
};

// The largest release answer a check reads, and its error.
inline constexpr std::size_t kMaxReleaseAnswer = 1024 * 1024;
inline constexpr std::string_view kReleaseAnswerTooLarge =
    "Could not fetch a valid release JSON from the remote: the answer is larger than 1 MiB";

// Sends the check; none when the server has no newer release. An answer
// above kMaxReleaseAnswer bytes fails with kReleaseAnswerTooLarge.
Result<std::optional<Update>> check_for_update(const UpdaterConfig& config);

// Receives one `DownloadEvent`: {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}} or {"event":"Finished"}.
using DownloadListener = std::function<void(const json::Json& event)>;

// Downloads the package and verifies its signature; the bytes are answered
// only when the signature holds.
Result<std::vector<std::uint8_t>> download_update(const Update& update, const DownloadListener& listener);

// Downloads, verifies, recognises the installer and starts it.
Status install_update(const Update& update, const DownloadListener& listener);

}  // namespace hx::infra::update
