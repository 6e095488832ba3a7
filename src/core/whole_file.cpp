/*
 * Replaces a file by writing a uniquely named sibling, closing it and renaming it over the target.
 * The first error code is kept through the later steps, and any failure after the open removes the
 * sibling.
 */
#include "core/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/os_error.h"
#include "core/uuid.h"

namespace hx {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write of 0 bytes sets no errno, so one is supplied for the caller to report.
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

Status write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Hidden and unique, beside the target so the rename stays on one file system.
  std::filesystem::path temp = path;
  temp.replace_filename("." + path.filename().string() + "." + uuid_v4() + ".tmp");
  int fd;
  do { fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  const bool written = write_all(fd, bytes);
  // Saved before close, which can overwrite errno. A close failure counts only when the write
  // succeeded, and either one prevents the rename.
  int code = written ? 0 : errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return fail(os_error(code));
  }
  return ok();
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole_file(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace hx
