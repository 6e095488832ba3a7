#include "video/smart_crop/plumbing/spooler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/uuid.h"

namespace hx::video {
namespace fs = std::filesystem;

namespace {

VisionError storage_error(std::string_view prefix, std::string_view text) {
  return {fmt::format("{}{}", prefix, text), vision::codes::kAnalysisStorageFailed, true};
}

// A file written through an 8192-byte buffer; the buffer goes to the file
// only when it is full, and at flush(). Whatever is left is written out (as
// far as possible, errors ignored) when the writer goes away.
class BufferedFile final : public TextOut {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kSpoolBufferSize); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() override {
    // A destructor cannot report; writers that must know call write_out first.
    (void)write_out();
    ::close(fd_);
  }

  Status write(std::string_view text) override {
    while (!text.empty()) {
      if (buffer_.size() == kSpoolBufferSize) HX_TRY_STATUS(write_out());
      const std::size_t take = std::min(text.size(), kSpoolBufferSize - buffer_.size());
      buffer_.append(text.substr(0, take));
      text.remove_prefix(take);
    }
    return ok();
  }

  Status flush() { return write_out(); }

 private:
  Status write_out() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        buffer_.erase(0, done);
        return fail(os_error_text(code));
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return ok();
  }

  int fd_;
  std::string buffer_;
};

Result<std::unique_ptr<BufferedFile>> create_spool_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  return std::make_unique<BufferedFile>(fd);
}

}  // namespace

void remove_analysis_spool_dir(const fs::path& spool_file) {
  const fs::path folder = spool_file.parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  if (ec) return;
  fs::remove_all(folder, ec);
  if (!ec) return;
  // Listing a folder takes a descriptor, which a process at its limit lacks;
  // the spool's own two files and the folder go by name all the same.
  for (std::string_view name : {kFaceSpoolName, kObjectSpoolName}) fs::remove(folder / name, ec);
  fs::remove(folder, ec);
}

SpoolFileSet& SpoolFileSet::operator=(SpoolFileSet&& other) noexcept {
  if (this != &other) {
    discard();
    faces_path = std::exchange(other.faces_path, {});
    objects_path = std::exchange(other.objects_path, {});
    face_results = other.face_results;
    object_results = other.object_results;
    face_results_with_faces = other.face_results_with_faces;
    object_results_with_poses = other.object_results_with_poses;
  }
  return *this;
}

void SpoolFileSet::discard() {
  if (!faces_path.empty()) remove_analysis_spool_dir(faces_path);
  faces_path.clear();
  objects_path.clear();
}

namespace {

// `<temp_dir>/halvex-vision`, made (0700) when missing and checked to be a
// real directory of this user; fails with the reason.
Result<fs::path> private_spool_root(const fs::path& temp_dir) {
  const fs::path root = temp_dir / kSpoolRootName;
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", root.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", root.string()));
  return root;
}

}  // namespace

SpoolerOutcome run_analysis_spooler(Receiver<SpoolMessage> messages) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(storage_error("Cannot create analysis spool: ", os_error_text(ec)));
  return run_analysis_spooler_in(std::move(messages), temp);
}

SpoolerOutcome run_analysis_spooler_in(Receiver<SpoolMessage> messages, const fs::path& temp_dir) {
  auto root = private_spool_root(temp_dir);
  if (!root) return std::unexpected(storage_error("Cannot create analysis spool: ", root.error().text));
  const fs::path folder = *root / uuid_v4();
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return std::unexpected(storage_error("Cannot create analysis spool: ", os_error_text(errno)));
  }
  const fs::path faces_path = folder / kFaceSpoolName;
  const fs::path objects_path = folder / kObjectSpoolName;
  // The set owns the folder from here on: every way out but the successful
  // one removes it with whatever was written (after the files are closed,
  // as they are declared later). Only a finished set leaves it to the run.
  SpoolFileSet set(faces_path, objects_path);
  auto faces = create_spool_file(faces_path);
  if (!faces) return std::unexpected(storage_error("Cannot create face spool: ", faces.error().text));
  auto objects = create_spool_file(objects_path);
  if (!objects) return std::unexpected(storage_error("Cannot create object spool: ", objects.error().text));

  std::optional<VisionError> held;
  while (auto message = messages.recv()) {
    if (auto* face = std::get_if<SpoolFaceResult>(&*message)) {
      ++set.face_results;
      if (!face->faces.empty()) ++set.face_results_with_faces;
      if (auto s = encode_face_record(*face, **faces); !s) {
        return std::unexpected(storage_error("Cannot write face spool: ", s.error().text));
      }
      if (auto s = (*faces)->write("\n"); !s) {
        return std::unexpected(storage_error("Cannot finish face spool record: ", s.error().text));
      }
    } else if (auto* object = std::get_if<SpoolObjectResult>(&*message)) {
      ++set.object_results;
      if (!object->poses.empty()) ++set.object_results_with_poses;
      if (auto s = encode_object_record(*object, **objects); !s) {
        return std::unexpected(storage_error("Cannot write object spool: ", s.error().text));
      }
      if (auto s = (*objects)->write("\n"); !s) {
        return std::unexpected(storage_error("Cannot finish object spool record: ", s.error().text));
      }
    } else if (!held) {
      held = std::get<VisionError>(std::move(*message));
    }
  }
  messages.reset();
  if (auto s = (*faces)->flush(); !s) {
    return std::unexpected(storage_error("Cannot flush face spool: ", s.error().text));
  }
  if (auto s = (*objects)->flush(); !s) {
    return std::unexpected(storage_error("Cannot flush object spool: ", s.error().text));
  }
  if (held) return std::unexpected(std::move(*held));
  return set;
}

}  // namespace hx::video
