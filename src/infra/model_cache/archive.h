#pragma once
// Unpacking a bzip2-compressed tar archive into a folder.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace hx::infra::model_cache {

struct ExtractLimits {
  // The most bytes all entries together may unpack to, counted from their
  // declared sizes and from what is written.
  std::optional<std::uint64_t> max_bytes;
};

// Unpacks every entry below `target` (an existing file is overwritten).
// Refused, ending the unpacking: absolute paths and ".." components ("Archive
// contains an unsafe path."), and entries that would leave the folder through
// a link, whether the entry is a hard link or a symbolic link pointing
// outside, or one of its parent folders is a link that leads outside
// ("Archive entry escaped the import directory."). "./" components are
// allowed. Only regular files, folders and links are unpacked: any other
// entry (a FIFO, a device) ends the unpacking before it is made ("Archive
// contains an entry that is not a file, folder or link: …"), and so does an
// entry that would take the total past `limits.max_bytes` ("Archive unpacks
// to more than … bytes."). Entries unpacked before a failure stay; the
// archive is unchanged.
Status extract_tar_bz2(const std::filesystem::path& archive, const std::filesystem::path& target,
                       const ExtractLimits& limits = {});

}  // namespace hx::infra::model_cache
