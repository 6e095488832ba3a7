#pragma once
// Unpacking a bzip2-compressed tar archive into a folder.

#include <filesystem>

#include "core/result.h"

namespace hx::infra::model_cache {

// Unpacks every entry below `target` (an existing file is overwritten).
// Refused, ending the unpacking: absolute paths and ".." components ("Archive
// contains an unsafe path."), and entries that would leave the folder through
// a link, whether the entry is a hard link or a symbolic link pointing
// outside, or one of its parent folders is a link that leads outside
// ("Archive entry escaped the import directory."). "./" components are
// allowed. Entries unpacked before a failure stay; the archive is unchanged.
Status extract_tar_bz2(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace hx::infra::model_cache
