#pragma once
// The update server's release answer and the choice of this program's
// download in it.
//
//   { "version": "26.12.0",                       required, semantic version
//     "notes": "…", "pub_date": "2026-12-01T12:00:00Z",   optional
//     "platforms": { "windows-x86_64": { "url": "https://…", "signature": "…", "size": 123 } },
//     "url": "https://…", "signature": "…", "size": 123 }  the pair for a release without platforms
//
// `size` (optional, bytes) caps the download of that package.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "infra/update/version.h"

namespace hx::infra::update {

struct ReleaseDownload {
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;
};

struct Release {
  Version version;
  std::optional<std::string> notes;
  // The publication date as shown to the page (see `display_date`).
  std::optional<std::string> date;
  std::optional<std::map<std::string, ReleaseDownload>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<std::uint64_t> size;
};

// Reads a release answer. Failures carry the JSON reader's message with the
// position (" at line L column C").
Result<Release> read_release(std::string_view body);

// The platform keys looked up in `platforms`, in order: "<target>-<arch>-<kind>"
// when the build knows its installer kind, then "<target>-<arch>".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       const std::optional<std::string>& installer_kind);

// The download for one of `keys` (the first found), or the top-level pair of
// a release without platforms.
Result<ReleaseDownload> choose_download(const Release& release, const std::vector<std::string>& keys);

// An RFC 3339 date-time as "2025-06-01 12:00:00.0 +00:00:00": the hour
// without a leading zero, the fraction without trailing zeros (at least one
// digit), the offset with seconds.
Result<std::string> display_date(std::string_view rfc3339);

}  // namespace hx::infra::update
