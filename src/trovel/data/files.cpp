#include "trovel/data/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.h"
#include "core/regular_file.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "core/whole_file.h"
#include "trovel/data/folder_handles.h"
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

constexpr std::size_t kWritePiece = std::size_t{256} << 10;

// Writes the whole span at `offset` from the start, straight from the
// caller's bytes.
Status write_span_at(int fd, std::uint64_t offset, ByteSpan bytes) {
  // The offset is handed to the system as a signed value; past its range the
  // write fails as the system fails it.
  auto at = static_cast<off_t>(offset);
  if (at < 0) {
    errno = EINVAL;
    return errno_failure();
  }
  while (!bytes.empty()) {
    // At most kWritePiece a call: the kernel sizes the page cache's folios
    // for a new file by the write, and large folios come from the large free
    // blocks, which in a virtual machine that hands free memory back to its
    // host fault in again page by page. 512 MiB copied in 8 MiB chunks, 14
    // runs each: 0.23 / 0.75 / 0.99 s (min / median / max) written whole,
    // 0.23 / 0.42 / 0.73 in 1 MiB writes, 0.22 / 0.23 / 0.24 in 256 KiB ones.
    const ssize_t n = ::pwrite(fd, bytes.data(), std::min(bytes.size(), kWritePiece), at);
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

// The calling thread's piece buffer for bodies still unread: one write's
// worth, small enough to stay in the core's second-level cache between the
// read that fills it and the write that empties it (512 MiB in 8 MiB
// chunks cost 9% less processor time so than read whole into an 8 MiB
// buffer and then written in 256 KiB pieces).
std::span<std::uint8_t> piece_buffer() {
  struct Aligned {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{4096}); }
  };
  thread_local std::unique_ptr<std::uint8_t[], Aligned> piece(
      static_cast<std::uint8_t*>(::operator new[](kWritePiece, std::align_val_t{4096})));
  return {piece.get(), kWritePiece};
}

// Writes the whole chunk at `offset` from the start.
Status write_chunk_at(int fd, std::uint64_t offset, ChunkBytes bytes) {
  if (const auto* span = std::get_if<ByteSpan>(&bytes)) return write_span_at(fd, offset, *span);
  PendingBody& body = *std::get<PendingBody*>(bytes);
  const std::span<std::uint8_t> piece = piece_buffer();
  for (std::uint64_t at = offset;;) {
    const auto n = body.read_some(piece);
    if (!n) return fail(n.error());
    if (*n == 0) return ok();
    HX_TRY_STATUS(write_span_at(fd, at, ByteSpan(piece.data(), *n)));
    at += *n;
  }
}

// Opens for reading and writing inside the open folder, created when
// missing, never truncated and not in append mode; a link or anything but a
// regular file is refused. Other openers are not locked out.
Result<Fd> open_chunk_target(int folder, std::string_view name) {
  return open_regular_file_at(folder, std::string(name), O_RDWR | O_CREAT);
}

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

Result<UniqueFd> open_export_file(std::string_view project_id, std::string_view file_name, int flags) {
  HX_TRY_STATUS(check_file_name(file_name));
  auto exports = HX_TRY(open_project_folder(project_id, ProjectFolder::exports, MissingFolder::fail));
  return open_regular_file_at(exports.get(), std::string(file_name), flags);
}

Result<struct stat> stat_export_entry(std::string_view project_id, std::string_view file_name) {
  HX_TRY_STATUS(check_file_name(file_name));
  auto exports = HX_TRY(open_project_folder(project_id, ProjectFolder::exports, MissingFolder::fail));
  struct stat st {};
  auto fd = open_regular_file_at(exports.get(), std::string(file_name), O_RDONLY);
  if (fd) {
    if (::fstat(fd->get(), &st) != 0) return errno_failure();
    return st;
  }
  if (::fstatat(exports.get(), std::string(file_name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return st;
  return fail(fd.error());
}

Result<std::vector<std::uint8_t>> read_export_file(std::string_view project_id, std::string_view file_name) {
  Fd fd(HX_TRY(open_export_file(project_id, file_name, O_RDONLY)));
  return read_all(fd.get());
}

namespace {

// The export names running renders hold: "<project id>/<file name>" (a
// project id holds no slash).
struct Claims {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};
Claims& claims() {
  static Claims all;
  return all;
}
std::string claim_key(std::string_view project_id, std::string_view file_name) {
  std::string key(project_id);
  key += '/';
  key += file_name;
  return key;
}

Status refuse_claimed(std::string_view project_id, std::string_view file_name) {
  if (!export_name_claimed(project_id, file_name)) return ok();
  return fail(ErrorKind::invalid_input, "The file " + std::string(file_name) + " is still being written by a render.");
}

}  // namespace

Result<ExportNameClaim> ExportNameClaim::take(std::string_view project_id, std::string_view file_name) {
  Claims& all = claims();
  std::lock_guard lock(all.mutex);
  if (!all.names.insert(claim_key(project_id, file_name)).second)
    return fail(ErrorKind::invalid_input, "Another render is already writing the file " + std::string(file_name) + ".");
  ExportNameClaim claim;
  claim.project_id_ = project_id;
  claim.file_name_ = file_name;
  claim.held_ = true;
  return claim;
}

ExportNameClaim::ExportNameClaim(ExportNameClaim&& other) noexcept
    : project_id_(std::move(other.project_id_)),
      file_name_(std::move(other.file_name_)),
      held_(std::exchange(other.held_, false)) {}

ExportNameClaim& ExportNameClaim::operator=(ExportNameClaim&& other) noexcept {
  if (this != &other) {
    release();
    project_id_ = std::move(other.project_id_);
    file_name_ = std::move(other.file_name_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

ExportNameClaim::~ExportNameClaim() { release(); }

void ExportNameClaim::release() {
  if (!std::exchange(held_, false)) return;
  Claims& all = claims();
  std::lock_guard lock(all.mutex);
  all.names.erase(claim_key(project_id_, file_name_));
}

bool export_name_claimed(std::string_view project_id, std::string_view file_name) {
  Claims& all = claims();
  std::lock_guard lock(all.mutex);
  return all.names.contains(claim_key(project_id, file_name));
}

Result<UniqueFd> create_export_file(std::string_view project_id, std::string_view file_name) {
  HX_TRY_STATUS(check_file_name(file_name));
  auto exports = HX_TRY(open_project_folder(project_id, ProjectFolder::exports, MissingFolder::fail));
  const std::string name(file_name);
  auto fd = open_regular_file_at(exports.get(), name, O_RDWR | O_CREAT | O_EXCL);
  struct stat there {};
  if (!fd && ::fstatat(exports.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(ErrorKind::invalid_input, "The file " + name + " is already in the exports folder.");
  return fd;
}

Status remove_export_file_if_same(std::string_view project_id, std::string_view file_name, int fd) {
  HX_TRY_STATUS(check_file_name(file_name));
  struct stat own {};
  if (::fstat(fd, &own) != 0) return errno_failure();
  auto exports = open_project_folder(project_id, ProjectFolder::exports, MissingFolder::fail);
  if (!exports && exports.error().is(ErrorKind::not_found)) return ok();
  if (!exports) return fail(std::move(exports.error()));
  const std::string name(file_name);
  struct stat now {};
  if (::fstatat(exports->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ok() : errno_failure();
  if (now.st_dev != own.st_dev || now.st_ino != own.st_ino) return ok();
  if (::unlinkat(exports->get(), name.c_str(), 0) == 0 || errno == ENOENT) return ok();
  return errno_failure();
}

Status remove_export_file(std::string_view project_id, std::string_view file_name) {
  HX_TRY_STATUS(check_file_name(file_name));
  HX_TRY_STATUS(refuse_claimed(project_id, file_name));
  auto exports = open_project_folder(project_id, ProjectFolder::exports, MissingFolder::fail);
  // No exports folder: no file to remove.
  if (!exports && exports.error().is(ErrorKind::not_found)) return ok();
  if (!exports) return fail(std::move(exports.error()));
  if (::unlinkat(exports->get(), std::string(file_name).c_str(), 0) == 0 || errno == ENOENT) return ok();
  return errno_failure();
}

Status write_export_file_bytes_at(std::string_view project_id, std::string_view file_name, std::uint64_t offset,
                                  ChunkBytes bytes) {
  // The folders are made before the name is judged.
  auto exports = HX_TRY(open_project_folder(project_id, ProjectFolder::exports, MissingFolder::create));
  HX_TRY_STATUS(check_file_name(file_name));
  HX_TRY_STATUS(refuse_claimed(project_id, file_name));
  Fd fd(HX_TRY(open_chunk_target(exports.get(), file_name)));
  return write_chunk_at(fd.get(), offset, bytes);
}

Status write_project_data_bytes_at(std::string_view project_id, std::string_view file_name, std::uint64_t offset,
                                   ChunkBytes bytes) {
  HX_TRY_STATUS(check_file_name(file_name));
  auto data = HX_TRY(open_project_folder(project_id, ProjectFolder::data, MissingFolder::create));
  Fd fd(HX_TRY(open_chunk_target(data.get(), file_name)));
  if (offset != 0) return write_chunk_at(fd.get(), offset, bytes);
  // A write from the start replaces the file: the chunk goes into a new file
  // beside it, renamed over it once the whole body is written, so a body that
  // fails part way leaves the old file as it was. (The target was opened
  // above only to refuse a link, a folder or a FIFO in its place.)
  fd.reset();
  const std::string name(file_name);
  const std::string temp = "." + name + "." + uuid_v4() + ".part";
  Fd out(HX_TRY(open_regular_file_at(data.get(), temp, O_RDWR | O_CREAT | O_EXCL)));
  auto discard = [&](Error error) -> Status {
    (void)::unlinkat(data.get(), temp.c_str(), 0);  // a leftover only takes room; the error is the answer
    return fail(std::move(error));
  };
  if (auto written = write_chunk_at(out.get(), 0, bytes); !written) return discard(std::move(written.error()));
  if (::renameat(data.get(), temp.c_str(), data.get(), name.c_str()) != 0) return discard(errno_failure().error());
  return ok();
}

Status finish_export_file(std::string_view project_id, std::string_view partial_name, std::string_view file_name) {
  HX_TRY_STATUS(check_file_name(file_name));
  HX_TRY_STATUS(check_file_name(partial_name));
  HX_TRY_STATUS(check_project_id(project_id));
  if (!partial_name.ends_with(kPartialExportSuffix) || partial_name == file_name)
    return fail(ErrorKind::invalid_input, "Invalid partial export file name: " + std::string(partial_name));
  HX_TRY_STATUS(refuse_claimed(project_id, partial_name));
  auto exports = HX_TRY(open_project_folder(project_id, ProjectFolder::exports, MissingFolder::fail));
  const std::string partial(partial_name), final_name(file_name);
  {
    Fd fd(HX_TRY(open_regular_file_at(exports.get(), partial, O_RDWR)));
    if (::fsync(fd.get()) != 0) return write_failure();
  }
  if (::renameat2(exports.get(), partial.c_str(), exports.get(), final_name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(ErrorKind::invalid_input, "Export file already exists: " + final_name);
    return errno_failure();
  }
  return ok();
}

namespace {

// The names in an open folder, read through a descriptor of their own.
std::vector<std::string> folder_names(int folder) {
  std::vector<std::string> names;
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return names;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

fs::file_time_type file_time(const struct timespec& t) {
  using namespace std::chrono;
  const sys_time<nanoseconds> at{seconds(t.tv_sec) + nanoseconds(t.tv_nsec)};
  return time_point_cast<fs::file_time_type::duration>(file_clock::from_sys(at));
}

}  // namespace

std::size_t remove_stale_partial_exports(fs::file_time_type before) {
  auto root_path = projects_root();
  if (!root_path) return 0;
  const int root_fd = ::open(root_path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return 0;
  const Fd root(root_fd);
  std::size_t removed = 0;
  for (const std::string& project : folder_names(root.get())) {
    // A project whose folder, data or exports folder is a link is passed
    // over: what lies behind it is not the program's.
    auto exports = open_project_folder_at(root.get(), project, ProjectFolder::exports, MissingFolder::fail);
    if (!exports) continue;
    for (const std::string& name : folder_names(exports->get())) {
      struct stat st {};
      // Only the partial files themselves: never a link, never a folder.
      if (!name.ends_with(kPartialExportSuffix) ||
          ::fstatat(exports->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      if (file_time(st.st_mtim) >= before) continue;
      if (::unlinkat(exports->get(), name.c_str(), 0) == 0) ++removed;
    }
  }
  return removed;
}

Status write_project_data_file(std::string_view project_id, std::string_view file_name, ByteSpan bytes) {
  HX_TRY_STATUS(check_file_name(file_name));
  auto data = HX_TRY(open_project_folder(project_id, ProjectFolder::data, MissingFolder::create));
  // The folder's /proc name goes through this process's descriptor, so the
  // temporary file and the rename stay in the folder that was opened.
  return write_whole_file(fs::path(descriptor_path(data.get())) / std::string(file_name), bytes);
}

Result<std::string> read_project_data_file(std::string_view project_id, std::string_view file_name) {
  HX_TRY_STATUS(check_file_name(file_name));
  auto data = HX_TRY(open_project_folder(project_id, ProjectFolder::data, MissingFolder::fail));
  Fd fd(HX_TRY(open_regular_file_at(data.get(), std::string(file_name), O_RDONLY)));
  auto bytes = HX_TRY(read_all(fd.get()));
  std::string text(bytes.begin(), bytes.end());
  if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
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

Status copy_file_to(const UniqueFd& in, const fs::path& destination) {
  if (!destination.is_absolute()) return fail("Destination path must be absolute.");
  // The system would read a NUL as the end of the path and write elsewhere.
  if (destination.native().find('\0') != std::string::npos)
    return fail("Invalid destination path: " + path_text(destination));
  struct stat src {};
  if (::fstat(in.get(), &src) != 0) return errno_failure();
  // Opened without truncation first, so that a destination naming the source
  // itself is found before a byte of it is lost.
  // The destination is the user's choice, so a link there is followed.
  Fd out(HX_TRY(open_regular_file(destination, O_WRONLY | O_CREAT, LinkPolicy::follow, src.st_mode & 07777)));
  if (::lseek(in.get(), 0, SEEK_SET) != 0) return errno_failure();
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

Status copy_file_to(const fs::path& source, const fs::path& destination) {
  if (!destination.is_absolute()) return fail("Destination path must be absolute.");
  if (destination.native().find('\0') != std::string::npos)
    return fail("Invalid destination path: " + path_text(destination));
  Fd in(HX_TRY(open_regular_file(source, O_RDONLY)));
  return copy_file_to(in, destination);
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
