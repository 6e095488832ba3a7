#pragma once
// Opening a file named by someone else (the page, an agent, a stored record)
// without being led elsewhere or stopped: the last component is not followed
// when it is a link, a FIFO or a device does not block the open, and only a
// regular file is kept. The descriptor handed back blocks again as usual.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/result.h"

namespace hx {

// Closes its descriptor when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

enum class LinkPolicy {
  refuse,  // a link at the last component fails (O_NOFOLLOW)
  follow,  // a link is followed; its target must still be a regular file
};

// Opens `path` with the access flags `flags` (O_RDONLY, O_WRONLY or O_RDWR,
// with O_CREAT, O_TRUNC or O_APPEND as wanted; O_CLOEXEC and O_NONBLOCK are
// added, and O_NOFOLLOW unless links are followed) and `mode` for a new file.
// O_TRUNC is applied only once the file is known to be regular. Failures:
//   a link (refused)           "Refusing to open a link: <file name>"   invalid_input
//   a folder                   "Is a directory (os error 21)"          io
//   a FIFO, device, socket     "Not a regular file: <file name>"        invalid_input
//   any other system failure   the system's text (`os_error`)           not_found / io
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, LinkPolicy links = LinkPolicy::refuse,
                                   mode_t mode = 0666);

// The same for `name` (one plain name) inside the open folder `dir`, so a
// link put in place of the folder itself after it was opened is not met.
Result<UniqueFd> open_regular_file_at(int dir, const std::string& name, int flags,
                                      LinkPolicy links = LinkPolicy::refuse, mode_t mode = 0666);

// A media or audio file named by the page, opened once for reading as above
// (a link to a regular file is followed unless refused). Every reader after
// this (FFmpeg, the WAV reader, a probe) reads the descriptor, never the name
// again, so a FIFO swapped in after the check cannot stop it. A system failure
// has the C library's text alone, as FFmpeg words it ("No such file or
// directory", "Is a directory"); a NUL in the path is "Invalid argument".
Result<UniqueFd> open_media_file(const std::filesystem::path& path, LinkPolicy links = LinkPolicy::follow);

// The name of an open descriptor in /proc, for a library that takes only a
// file name. Opening it reaches the very file the descriptor holds: it goes
// through this process's descriptor table, not the folder the file was
// named in, so nothing renamed or swapped in there is ever met.
std::string descriptor_path(int fd);

// Whether `path` can be opened for reading as above; the file is closed
// again. For paths handed on to code that opens them itself (FFmpeg).
Status require_regular_file(const std::filesystem::path& path, LinkPolicy links = LinkPolicy::refuse);

}  // namespace hx
