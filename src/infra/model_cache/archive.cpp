#include "infra/model_cache/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace hx::infra::model_cache {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadBlock = 8192;

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

std::string reader_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// A relative path of normal components only ("." allowed); no root, no drive
// or share prefix, no "..".
bool safe_relative(const std::string& name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // drive prefix
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// The entry's path without "." components and empty segments.
fs::path clean_relative(const std::string& name) {
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// Whether every existing parent of `relative` below `root` resolves to a
// folder inside `root` (a link among them that leads out fails).
bool parents_inside(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  fs::path parent = relative.parent_path();
  for (const auto& part : parent) {
    at /= part;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(at, ec))) return true;  // created fresh below root
    fs::path real = fs::canonical(at, ec);
    if (ec || !inside(root, real)) return false;
  }
  return true;
}

// A symbolic link's target, resolved against the real folder the link lands
// in, stays inside the root.
bool link_target_inside(const fs::path& root, const fs::path& relative, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(root / relative.parent_path(), ec);
  if (ec) return false;
  return inside(root, (folder / target).lexically_normal());
}

}  // namespace

Status extract_tar_bz2(const fs::path& archive, const fs::path& target, const ExtractLimits& limits) {
  std::error_code ec;
  fs::path root = fs::canonical(target, ec);
  if (ec) return fail(fmt::format("Cannot open archive: target folder {}: {}", target.string(), ec.message()));

  Reader in(archive_read_new(), archive_read_free);
  archive_read_support_filter_bzip2(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive.c_str(), kReadBlock) != ARCHIVE_OK)
    return fail(fmt::format("Cannot open archive: {}", reader_text(in.get())));

  Writer out(archive_write_disk_new(), archive_write_free);
  // libarchive's own guards against ".." and links on the way. Entries are
  // written at absolute paths below the canonical root (this code checked
  // the archive's own names for roots first), so its absolute-path guard
  // stays off.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  // Bytes the entries so far declared or wrote, whichever is more.
  std::uint64_t total = 0;
  auto too_large = [&] { return fail(fmt::format("Archive unpacks to more than {} bytes.", *limits.max_bytes)); };
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(reader_text(in.get()));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return fail(reader_text(in.get()));
    std::string name = raw;
    if (!safe_relative(name)) return fail("Archive contains an unsafe path.");
    fs::path relative = clean_relative(name);
    if (relative.empty()) continue;  // the archive's "./" itself
    if (!parents_inside(root, relative)) return fail("Archive entry escaped the import directory.");
    const char* hard = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return fail(fmt::format("Archive contains an entry that is not a file, folder or link: {}", name));
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const std::uint64_t entry_start = total;
    if (declared > 0) total += static_cast<std::uint64_t>(declared);
    if (limits.max_bytes && total > *limits.max_bytes) return too_large();
    if (hard) {
      std::string link = hard;
      if (!safe_relative(link)) return fail("Archive entry escaped the import directory.");
      fs::path link_rel = clean_relative(link);
      if (!parents_inside(root, link_rel / "x")) return fail("Archive entry escaped the import directory.");
      archive_entry_set_hardlink(entry, (root / link_rel).c_str());
    }
    if (type == AE_IFLNK) {
      const char* sym = archive_entry_symlink(entry);
      if (!sym || !link_target_inside(root, relative, sym)) return fail("Archive entry escaped the import directory.");
    }
    archive_entry_set_pathname(entry, (root / relative).c_str());

    rc = archive_write_header(out.get(), entry);
    if (rc < ARCHIVE_WARN) {
      // The writer declines entries whose place a link on disk would move.
      std::string text = reader_text(out.get());
      if (text.find("symlink") != std::string::npos || text.find("Path contains") != std::string::npos)
        return fail("Archive entry escaped the import directory.");
      return fail(text);
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        rc = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(reader_text(in.get()));
        // A body longer than its header said is cut off here too.
        const std::uint64_t reach = entry_start + static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
        if (limits.max_bytes && reach > *limits.max_bytes) return too_large();
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(reader_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(reader_text(out.get()));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(reader_text(out.get()));
  return ok();
}

}  // namespace hx::infra::model_cache
