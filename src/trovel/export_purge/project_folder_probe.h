#pragma once
// The export purge's view of the real project folders: whether the
// projects root can be read, and for one export row whether its file is
// there. One probe serves one purge run; it remembers, per project, whether
// the exports folder could be read.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/regular_file.h"
#include "storage/export_purge.h"

namespace hx::trovel {

class ProjectFolderProbe final : public storage::ExportFileProbe {
 public:
  // Fails with "Cannot resolve Documents directory: unknown path", or with
  // "Cannot read trovel projects folder <path>: <error>" when the projects
  // root is no folder or cannot be opened. A root that does not exist (nor
  // a folder above it) succeeds with root_absent().
  Status check_root() override;
  bool root_absent() const override { return absent_; }

  // Missing for a project id or file name that can form no path, and for a
  // readable exports folder without a regular file of that name; Present for
  // a regular file (links inside the folder followed); Unknown when the
  // exports folder is missing, unreadable or a link (as the project or data
  // folder may be: nothing behind one is looked at), or the file's state
  // cannot be read.
  storage::ExportFileCheck check(std::string_view project_id, std::string_view file_name) override;

 private:
  struct Folder {
    UniqueFd fd;        // the exports folder, when it could be opened and read
    std::string error;  // else the reason
  };
  std::optional<std::filesystem::path> root_;
  bool absent_ = false;
  std::map<std::string, Folder, std::less<>> folders_;
};

}  // namespace hx::trovel
