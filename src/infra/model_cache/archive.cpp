#include "infra/model_cache/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/regular_file.h"
#include "core/whole_file.h"

namespace hx::infra::model_cache {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadBlock = 8192;
constexpr const char* kUnsafe = "Archive contains an unsafe path.";
constexpr const char* kEscaped = "Archive entry escaped the import directory.";

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string reader_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// A link whose target is longer than a name may be: refused for its length,
// before anything looks at where it leads.
std::string long_target(const std::string& name, const ExtractLimits& limits) {
  return fmt::format("Archive entry {} links to a target longer than {} bytes.", name, limits.max_name_bytes);
}

// The components of a name split at "/" and "\", empty ones kept.
std::vector<std::string_view> split(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find_first_of("/\\", start);
    parts.push_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A relative path of normal components only ("." allowed); no root, no drive
// or share prefix, no "..".
bool safe_relative(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // drive prefix
  for (auto part : split(name))
    if (part == "..") return false;
  return true;
}

// The entry's path as its named components (no "." and no empty ones).
std::vector<std::string> clean_parts(std::string_view name) {
  std::vector<std::string> out;
  for (auto part : split(name))
    if (!part.empty() && part != ".") out.emplace_back(part);
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The unpacking's view of the target folder: every entry is reached from
// the folder's descriptor one component at a time, no link followed.
class Tree {
 public:
  explicit Tree(UniqueFd root) : root_(std::move(root)) {}

  // The folder holding the entry `parts` (all but the last component),
  // made where missing. A link or a file on the way is refused.
  Result<UniqueFd> open_parent(const std::vector<std::string>& parts, std::string_view name) const {
    UniqueFd at(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!at.valid()) return fail(os_error_text(errno));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      int fd = ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(at.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
          return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
        fd = ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(kEscaped);
        return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
      }
      at = UniqueFd(fd);
    }
    return at;
  }

  // Clears the place of a new file or link: an earlier file or link of that
  // name goes (it is replaced, never written through); a folder stays and
  // refuses the entry.
  static Status clear_place(int folder, const std::string& last, std::string_view name) {
    struct stat st {};
    if (::fstatat(folder, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return ok();
      return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) return fail(fmt::format("Archive entry {} would replace a folder.", name));
    if (::unlinkat(folder, last.c_str(), 0) != 0)
      return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
    return ok();
  }

  // What `rel` (components below the root, all real folders but maybe the
  // last) is, without following a link at its end; false when it is missing.
  bool stat_at(const std::vector<std::string>& rel, struct stat& st) const {
    if (rel.empty()) return ::fstat(root_.get(), &st) == 0;
    return ::fstatat(root_.get(), joined(rel, rel.size()).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // A symbolic link at `parts` pointing to `target` stays in the tree: from
  // the link's folder, every component of the target before its last is a
  // folder that exists now and is no link ("." stays, ".." goes up but never
  // above the root), and the last may be anything but ".." above the root.
  // Folders are never replaced, so what the target passes through stays as
  // it is; a link it ends at was checked the same way when it was made.
  bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) const {
    if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
    std::vector<std::string> at(parts.begin(), parts.end() - 1);
    const auto components = split(target);
    for (std::size_t i = 0; i < components.size(); ++i) {
      const std::string_view c = components[i];
      const bool last = i + 1 == components.size();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      if (last) return true;
      at.emplace_back(c);
      struct stat st {};
      if (!stat_at(at, st) || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
  }

  int root() const { return root_.get(); }

 private:
  UniqueFd root_;
};

// Writes every byte of `data` at `offset`.
bool write_at(int fd, const void* data, std::size_t size, off_t offset) {
  if (::lseek(fd, offset, SEEK_SET) != offset) return false;
  return write_all(fd, std::span(static_cast<const std::uint8_t*>(data), size));
}

}  // namespace

Status extract_tar_bz2(const fs::path& archive, const fs::path& target, const ExtractLimits& limits) {
  const int root_fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0)
    return fail(fmt::format("Cannot open archive: target folder {}: {}", target.string(), os_error_text(errno)));
  const Tree tree{UniqueFd(root_fd)};

  Reader in(archive_read_new(), archive_read_free);
  archive_read_support_filter_bzip2(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive.c_str(), kReadBlock) != ARCHIVE_OK)
    return fail(fmt::format("Cannot open archive: {}", reader_text(in.get())));

  // Bytes the entries so far declared or wrote, whichever is more.
  std::uint64_t total = 0;
  auto too_large = [&] { return fail(fmt::format("Archive unpacks to more than {} bytes.", *limits.max_bytes)); };
  for (std::size_t count = 0;; ++count) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(reader_text(in.get()));
    if (count >= limits.max_entries)
      return fail(
          fmt::format("Archive holds more than {} entries; a model archive has far fewer.", limits.max_entries));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return fail(reader_text(in.get()));
    const std::string name = raw;
    if (name.size() > limits.max_name_bytes)
      return fail(fmt::format("Archive entry name is longer than {} bytes.", limits.max_name_bytes));
    if (!safe_relative(name)) return fail(kUnsafe);
    const std::vector<std::string> parts = clean_parts(name);
    if (parts.empty()) continue;  // the archive's "./" itself
    // Named whole (it is at most `max_name_bytes` long): a shortened name could
    // name a folder within the limit.
    if (parts.size() > limits.max_depth)
      return fail(fmt::format("Archive entry {} lies more than {} folders deep.", name, limits.max_depth));

    const char* hard = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return fail(fmt::format("Archive contains an entry that is not a file, folder or link: {}", name));
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const std::uint64_t entry_start = total;
    if (declared > 0) total += static_cast<std::uint64_t>(declared);
    if (limits.max_bytes && total > *limits.max_bytes) return too_large();

    UniqueFd folder = HX_TRY(tree.open_parent(parts, name));
    const std::string& last = parts.back();
    const mode_t perm = archive_entry_perm(entry) & 0755;

    if (!hard && type == AE_IFDIR) {
      if (::mkdirat(folder.get(), last.c_str(), perm | 0700) != 0) {
        if (errno != EEXIST) return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
        struct stat st {};
        if (::fstatat(folder.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
        if (S_ISLNK(st.st_mode)) return fail(kEscaped);
        if (!S_ISDIR(st.st_mode)) return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(EEXIST)));
      }
      continue;
    }

    if (hard) {
      // A second name of a regular file already unpacked; a hard link to a
      // symbolic link would carry its target to another folder.
      const std::string link = hard;
      if (link.size() > limits.max_name_bytes) return fail(long_target(name, limits));
      if (!safe_relative(link)) return fail(kEscaped);
      const std::vector<std::string> to = clean_parts(link);
      if (to.empty() || to.size() > limits.max_depth) return fail(kEscaped);
      for (std::size_t i = 1; i < to.size(); ++i) {
        struct stat st {};
        if (!tree.stat_at(std::vector<std::string>(to.begin(), to.begin() + static_cast<std::ptrdiff_t>(i)), st) ||
            !S_ISDIR(st.st_mode))
          return fail(kEscaped);
      }
      struct stat st {};
      if (!tree.stat_at(to, st) || !S_ISREG(st.st_mode)) return fail(kEscaped);
      HX_TRY_STATUS(Tree::clear_place(folder.get(), last, name));
      if (::linkat(tree.root(), joined(to, to.size()).c_str(), folder.get(), last.c_str(), 0) != 0)
        return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
      continue;
    }

    if (type == AE_IFLNK) {
      const char* sym = archive_entry_symlink(entry);
      if (sym && std::string_view(sym).size() > limits.max_name_bytes) return fail(long_target(name, limits));
      if (!sym || !tree.link_stays_inside(parts, sym)) return fail(kEscaped);
      HX_TRY_STATUS(Tree::clear_place(folder.get(), last, name));
      if (::symlinkat(sym, folder.get(), last.c_str()) != 0)
        return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
      continue;
    }

    // A regular file, made new: O_EXCL and O_NOFOLLOW, so whatever was in
    // its place before is never written through.
    HX_TRY_STATUS(Tree::clear_place(folder.get(), last, name));
    const int fd =
        ::openat(folder.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm | 0600);
    if (fd < 0) return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
    UniqueFd file(fd);
    std::uint64_t end = 0;
    if (declared > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        rc = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(reader_text(in.get()));
        const std::uint64_t at = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0));
        // A body longer than its header said is cut off here too.
        if (limits.max_bytes && entry_start + at + size > *limits.max_bytes) return too_large();
        if (!write_at(file.get(), block, size, static_cast<off_t>(at)))
          return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
        end = std::max(end, at + size);
      }
    }
    // A sparse file's last hole has no block of its own.
    if (declared > 0 && end < static_cast<std::uint64_t>(declared) && ::ftruncate(file.get(), declared) != 0)
      return fail(fmt::format("Cannot unpack {}: {}", name, os_error_text(errno)));
    if (archive_entry_mtime_is_set(entry)) {
      const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
      (void)::futimens(file.get(), times);  // the time is a nicety; the content is what counts
    }
  }
  return ok();
}

}  // namespace hx::infra::model_cache
