#include "trovel/export_purge/project_folder_probe.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "trovel/data/folders.h"

namespace hx::trovel {

namespace fs = std::filesystem;
using storage::ExportFileCheck;
using storage::ExportFileState;

namespace {

// Empty when the folder can be opened for reading, else the error text;
// `absent` tells whether it failed because the folder does not exist.
std::string folder_error(const fs::path& folder, bool* absent = nullptr) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    const int error = errno;
    if (absent) *absent = error == ENOENT;
    return io_error_text(error);
  }
  ::closedir(dir);
  return {};
}

}  // namespace

Status ProjectFolderProbe::check_root() {
  auto root = HX_TRY(projects_root());
  root_.reset();
  absent_ = false;
  folders_.clear();
  if (std::string error = folder_error(root, &absent_); !error.empty()) {
    if (absent_) return ok();  // not made yet: no project has a file to lose
    return fail("Cannot read trovel projects folder " + path_text(root) + ": " + error);
  }
  root_ = std::move(root);
  return ok();
}

ExportFileCheck ProjectFolderProbe::check(std::string_view project_id, std::string_view file_name) {
  // A row whose id or name is refused can never name a file: it is missing.
  if (!check_file_name(file_name) || !check_project_id(project_id)) return {ExportFileState::Missing, {}};
  if (!root_) return {ExportFileState::Unknown, "the projects folder was not checked"};

  const fs::path exports = *root_ / fs::path(std::string(project_id)) / "data" / "exports";
  auto known = folders_.find(project_id);
  if (known == folders_.end()) known = folders_.emplace(std::string(project_id), folder_error(exports)).first;
  if (!known->second.empty()) return {ExportFileState::Unknown, path_text(exports) + ": " + known->second};

  const fs::path file = exports / fs::path(std::string(file_name));
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) {
    return {S_ISREG(info.st_mode) ? ExportFileState::Present : ExportFileState::Missing, {}};
  }
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return {ExportFileState::Missing, {}};
  return {ExportFileState::Unknown, path_text(file) + ": " + io_error_text(error)};
}

}  // namespace hx::trovel
