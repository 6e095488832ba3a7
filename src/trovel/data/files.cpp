#include "trovel/data/files.h"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.h"
#include "core/regular_file.h"
#include "core/utf8.h"
#include "trovel/data/folders.h"

namespace hx::trovel {
namespace fs = std::filesystem;

namespace {

using Fd = UniqueFd;

std::unexpected<Error> errno_failure() { return fail(os_error(errno)); }

// A failed write for want of space says so before the system's text.
std::unexpected<Error> write_failure() {
  if (errno == ENOSPC || errno == EDQUOT)
    return fail(ErrorKind::io, "Not enough disk space to save the file: " + os_error_text(errno));
  return errno_failure();
}

// Writes every byte from the descriptor's position on.
Status write_all(int fd, ByteSpan bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failure();
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

// Writes the whole chunk at `offset` from the start, straight from the
// caller's bytes.
Status write_chunk_at(int fd, std::uint64_t offset, ByteSpan bytes) {
  // The offset is handed to the system as a signed value; past its range the
  // write fails as the system fails it.
  auto at = static_cast<off_t>(offset);
  if (at < 0) {
    errno = EINVAL;
    return errno_failure();
  }
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failure();
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    at += n;
  }
  return ok();
}

// Opens for reading and writing, created when missing, never truncated and
// not in append mode; a link or anything but a regular file is refused.
// Other openers are not locked out.
Result<Fd> open_chunk_target(const fs::path& path) { return open_regular_file(path, O_RDWR | O_CREAT); }

Result<std::vector<std::uint8_t>> read_all(int fd) {
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

Status write_export_file_bytes_at(std::string_view project_id, std::string_view file_name, std::uint64_t offset,
                                  ByteSpan bytes) {
  auto data = HX_TRY(project_data_dir(project_id));
  HX_TRY_STATUS(create_folders(data / "exports"));
  auto path = HX_TRY(export_file_path(project_id, file_name));
  Fd fd(HX_TRY(open_chunk_target(path)));
  return write_chunk_at(fd.get(), offset, bytes);
}

Status write_project_data_bytes_at(std::string_view project_id, std::string_view file_name, std::uint64_t offset,
                                   ByteSpan bytes) {
  HX_TRY_STATUS(check_file_name(file_name));
  auto data = HX_TRY(project_data_dir(project_id));
  HX_TRY_STATUS(create_folders(data));
  Fd fd(HX_TRY(open_chunk_target(data / std::string(file_name))));
  if (offset == 0 && ::ftruncate(fd.get(), 0) != 0) return errno_failure();
  return write_chunk_at(fd.get(), offset, bytes);
}

Status finish_export_file(std::string_view project_id, std::string_view partial_name, std::string_view file_name) {
  auto final_path = HX_TRY(export_file_path(project_id, file_name));
  auto partial_path = HX_TRY(export_file_path(project_id, partial_name));
  if (!partial_name.ends_with(kPartialExportSuffix) || partial_name == file_name)
    return fail(ErrorKind::invalid_input, "Invalid partial export file name: " + std::string(partial_name));
  {
    Fd fd(HX_TRY(open_regular_file(partial_path, O_RDWR)));
    if (::fsync(fd.get()) != 0) return write_failure();
  }
  if (::renameat2(AT_FDCWD, partial_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(ErrorKind::invalid_input, "Export file already exists: " + std::string(file_name));
    return errno_failure();
  }
  return ok();
}

std::size_t remove_stale_partial_exports(fs::file_time_type before) {
  auto root = projects_root();
  if (!root) return 0;
  std::size_t removed = 0;
  const fs::directory_iterator end;
  std::error_code ec;
  for (fs::directory_iterator project(*root, ec); !ec && project != end; project.increment(ec)) {
    std::error_code inner;
    const fs::path exports = project->path() / "data" / "exports";
    for (fs::directory_iterator entry(exports, inner); !inner && entry != end; entry.increment(inner)) {
      const std::string name = entry->path().filename().string();
      struct stat st {};
      // Only the partial files themselves: never a link, never a folder.
      if (!name.ends_with(kPartialExportSuffix) || ::lstat(entry->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        continue;
      std::error_code e;
      const auto changed = fs::last_write_time(entry->path(), e);
      if (e || changed >= before) continue;
      if (::unlink(entry->path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  Fd fd(HX_TRY(open_regular_file(path, O_RDONLY)));
  return read_all(fd.get());
}

Result<std::string> read_project_data_file_task(const fs::path& path) {
  auto bytes = HX_TRY(read_whole_file(path));
  std::string text(bytes.begin(), bytes.end());
  if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Status copy_file_to(const fs::path& source, const fs::path& destination) {
  if (!destination.is_absolute()) return fail("Destination path must be absolute.");
  // The system would read a NUL as the end of the path and write elsewhere.
  if (destination.native().find('\0') != std::string::npos)
    return fail("Invalid destination path: " + path_text(destination));
  Fd in(HX_TRY(open_regular_file(source, O_RDONLY)));
  struct stat src {};
  if (::fstat(in.get(), &src) != 0) return errno_failure();
  // Opened without truncation first, so that a destination naming the source
  // itself is found before a byte of it is lost.
  // The destination is the user's choice, so a link there is followed.
  Fd out(HX_TRY(open_regular_file(destination, O_WRONLY | O_CREAT, LinkPolicy::follow, src.st_mode & 07777)));
  struct stat dst {};
  if (::fstat(out.get(), &dst) != 0) return errno_failure();
  if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return fail("Cannot copy an export file onto itself.");
  if (::ftruncate(out.get(), 0) != 0) return errno_failure();
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) break;
    HX_TRY_STATUS(write_all(out.get(), ByteSpan(buffer.data(), static_cast<std::size_t>(n))));
  }
  return ok();
}

Status remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok();
  return errno_failure();
}

Status remove_folder_tree_if_present(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return errno_failure();
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return fail(io_error_text(ec));
  return ok();
}

Result<fs::path> resolve_project_audio_path(std::string_view path) {
  fs::path given{std::string(path)};
  if (!given.is_absolute()) return fail("Audio path must be absolute.");
  auto root = HX_TRY(projects_root());
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("Cannot resolve trovel projects root: " + io_error_text(ec));
  fs::path canonical = fs::canonical(given, ec);
  if (ec) return fail("Invalid audio path: " + io_error_text(ec));
  if (!starts_with_components(canonical, canonical_root)) return fail("Audio path is outside trovel project data.");
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(ErrorKind::not_found, "Audio file not found.");
  }
  return canonical;
}

}  // namespace hx::trovel
