#pragma once
// Unpacking a bzip2-compressed tar archive into a folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace hx::infra::model_cache {

// The model archives are a handful of files in one or two folders; these
// bounds leave room for many times that and stop a crafted archive (tens of
// thousands of entries, paths thousands of folders deep) at once.
struct ExtractLimits {
  // The most bytes all entries together may unpack to, counted from their
  // declared sizes and from what is written.
  std::optional<std::uint64_t> max_bytes;
  // The most entries of any kind, "./" included.
  std::size_t max_entries = 256;
  // The most folders and names in an entry's path ("a/b/c" is 3).
  std::size_t max_depth = 8;
  // The longest entry path and link target, in bytes.
  std::size_t max_name_bytes = 255;
};

// Unpacks every entry below `target` (an existing file is replaced, never
// written through). Every entry is made relative to the open folder, one
// component at a time, and no link on disk is ever followed on the way, so
// nothing lands outside it. Refused, ending the unpacking:
//   - absolute paths, drive prefixes and ".." components ("Archive contains
//     an unsafe path."); "./" components are allowed;
//   - an entry whose place lies through a link, a hard link to anything but
//     a regular file of the tree, and a symbolic link whose target leaves the
//     folder or passes through a link or a missing folder on its way (each
//     "Archive entry escaped the import directory."). A link's target is
//     resolved against the tree as unpacked so far; folders are never
//     replaced, so the resolution holds for the rest of the unpacking;
//   - an entry that is not a regular file, folder or link ("Archive contains
//     an entry that is not a file, folder or link: …");
//   - more entries, deeper paths, longer names or link targets ("Archive
//     entry … links to a target longer than … bytes.") than `limits` allow,
//     and an
//     entry that would take the total past `limits.max_bytes` ("Archive
//     unpacks to more than … bytes.").
// Entries unpacked before a failure stay; the archive is unchanged.
Status extract_tar_bz2(const std::filesystem::path& archive, const std::filesystem::path& target,
                       const ExtractLimits& limits = {});

}  // namespace hx::infra::model_cache
