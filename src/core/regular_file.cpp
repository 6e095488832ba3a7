/*
 * Opens a file by name and hands back its descriptor only after checking the opened object itself.
 * The public openers share one routine and differ in the starting folder, the link policy and the
 * wording of system errors. Inspection comes before truncation, so a refused object is not
 * emptied.
 */
#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/os_error.h"

namespace hx {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string name_of(const std::filesystem::path& path) {
  // A path ending in a slash has no file name, so the whole path is shown.
  auto name = path.filename().string();
  return name.empty() ? path.string() : name;
}

std::unexpected<Error> not_regular(const std::filesystem::path& path) {
  return fail(ErrorKind::invalid_input, "Not a regular file: " + name_of(path));
}

// The error of a failed system call, in the words of the caller.
using SystemError = Error (*)(int code);

Error media_error(int code) {
  return Error{code == ENOENT ? ErrorKind::not_found : ErrorKind::io, std::strerror(code)};
}

// Opens `path`, relative to the folder `dir` (AT_FDCWD: the current one).
Result<UniqueFd> open_checked(int dir, const std::filesystem::path& path, int flags, LinkPolicy links, mode_t mode,
                              SystemError system_error) {
  const bool truncate = (flags & O_TRUNC) != 0;
  // O_NONBLOCK keeps a FIFO without a peer from stalling the open; O_TRUNC waits until the type is
  // known.
  int open_flags = (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK;
  if (links == LinkPolicy::refuse) open_flags |= O_NOFOLLOW;
  int fd;
  do { fd = ::openat(dir, path.c_str(), open_flags, mode); } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved because the fstatat below may overwrite errno.
    const int code = errno;
    // ELOOP also comes from a link cycle among the parent folders, so the last component is looked
    // at before a link is blamed.
    if (code == ELOOP && links == LinkPolicy::refuse) {
      struct stat st {};
      if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(ErrorKind::invalid_input, "Refusing to open a link: " + name_of(path));
    }
    // A FIFO opened for writing without a reader, a device without its driver.
    if (code == ENXIO) return not_regular(path);
    return fail(system_error(code));
  }
  // From here each early return closes the descriptor.
  UniqueFd owned(fd);
  struct stat st {};
  // Asks about the descriptor, not the name, so renaming the path after the open cannot change the
  // answer.
  if (::fstat(fd, &st) != 0) return fail(system_error(errno));
  // A folder keeps the system's own word for it.
  if (S_ISDIR(st.st_mode)) return fail(system_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  const int status = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK, keeping other status flags such as O_APPEND.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(system_error(errno));
  if (truncate && ::ftruncate(fd, 0) != 0) return fail(system_error(errno));
  return owned;
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, LinkPolicy links, mode_t mode) {
  return open_checked(AT_FDCWD, path, flags, links, mode, [](int code) { return os_error(code); });
}

Result<UniqueFd> open_regular_file_at(int dir, const std::string& name, int flags, LinkPolicy links, mode_t mode) {
  return open_checked(dir, name, flags, links, mode, [](int code) { return os_error(code); });
}

Result<UniqueFd> open_media_file(const std::filesystem::path& path, LinkPolicy links) {
  // c_str() would end at the NUL and open a shorter name.
  if (path.native().find('\0') != std::string::npos) return fail(media_error(EINVAL));
  return open_checked(AT_FDCWD, path, O_RDONLY, links, 0, media_error);
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Status require_regular_file(const std::filesystem::path& path, LinkPolicy links) {
  auto fd = open_regular_file(path, O_RDONLY, links);
  if (!fd) return fail(fd.error());
  return ok();
}

}  // namespace hx
