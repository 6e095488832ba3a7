#include "trovel/export_purge/project_folder_probe.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "trovel/data/folder_handles.h"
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
  if (known == folders_.end()) {
    Folder folder;
    auto opened = open_project_folder(project_id, ProjectFolder::exports, MissingFolder::fail);
    if (!opened) {
      folder.error = opened.error().text;
    } else if (folder.error = folder_error(fs::path(descriptor_path(opened->get()))); folder.error.empty()) {
      folder.fd = std::move(*opened);
    }
    known = folders_.emplace(std::string(project_id), std::move(folder)).first;
  }
  if (!known->second.error.empty()) return {ExportFileState::Unknown, path_text(exports) + ": " + known->second.error};

  const fs::path file = exports / fs::path(std::string(file_name));
  struct stat info {};
  if (::fstatat(known->second.fd.get(), std::string(file_name).c_str(), &info, 0) == 0) {
    return {S_ISREG(info.st_mode) ? ExportFileState::Present : ExportFileState::Missing, {}};
  }
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return {ExportFileState::Missing, {}};
  return {ExportFileState::Unknown, path_text(file) + ": " + io_error_text(error)};
}

}  // namespace hx::trovel
