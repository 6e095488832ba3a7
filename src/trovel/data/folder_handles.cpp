/*
 * Walks from the projects root down to one project's folder, holding a descriptor at each level
 * and opening the next name relative to it. The id check comes first, then the root is opened by
 * path, then the fixed chain of project, data and exports is followed as far as the caller asked.
 * Nothing is shared between calls. The two functions that answer a path run the same walk only to
 * create the folders and refuse links.
 */
#include "trovel/data/folder_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"
#include "trovel/data/folders.h"

namespace hx::trovel {
namespace {

const char* folder_word(ProjectFolder which) {
  switch (which) {
    case ProjectFolder::project: return "project folder";
    case ProjectFolder::data: return "data folder";
    case ProjectFolder::exports: return "exports folder";
  }
  return "folder";
}

// One step down: `name` inside `parent`, made first when asked. A link in
// its place is never followed.
Result<UniqueFd> open_step(int parent, const std::string& name, ProjectFolder which, MissingFolder missing) {
  // O_NOFOLLOW guards only the last component of a path, so `name` must be a single entry without
  // a slash.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // The first pass may find nothing and make the folder; the second opens it. A folder that
  // vanishes again in between ends in ENOENT, not in an endless loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd;
    do { fd = ::openat(parent, name.c_str(), kFlags); } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd);
    // Kept because the fstatat below may overwrite errno.
    const int code = errno;
    struct stat st {};
    // ENOTDIR also comes from a plain file of that name, so the entry itself is looked at: only a
    // link gets the sentence, a file the system's text.
    if ((code == ELOOP || code == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return fail(ErrorKind::invalid_input,
                  std::string("Refusing a link in place of the project's ") + folder_word(which) + ".");
    if (code != ENOENT || missing == MissingFolder::fail || attempt > 0) return fail(os_error(code));
    // Made here, or by someone else meanwhile; either way it is opened again.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(ENOENT));
}

// Opens the projects root by its path (the user's own folders above it may
// well be links), making it with its parents when asked.
Result<UniqueFd> open_root(MissingFolder missing) {
  auto root = HX_TRY(projects_root());
  if (missing == MissingFolder::create) HX_TRY_STATUS(create_folders(root));
  int fd;
  do { fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  return UniqueFd(fd);
}

}  // namespace

// `project` is not checked here; the caller must have done so.
Result<UniqueFd> open_project_folder_at(int root, const std::string& project, ProjectFolder which,
                                        MissingFolder missing) {
  UniqueFd folder = HX_TRY(open_step(root, project, ProjectFolder::project, missing));
  if (which == ProjectFolder::project) return folder;
  folder = HX_TRY(open_step(folder.get(), "data", ProjectFolder::data, missing));
  if (which == ProjectFolder::data) return folder;
  return open_step(folder.get(), "exports", ProjectFolder::exports, missing);
}

Result<UniqueFd> open_project_folder(std::string_view project_id, ProjectFolder which, MissingFolder missing) {
  HX_TRY_STATUS(check_project_id(project_id));
  UniqueFd root = HX_TRY(open_root(missing));
  // `root` has to stay open until the first step below it is done.
  return open_project_folder_at(root.get(), std::string(project_id), which, missing);
}

Result<std::string> ensure_project_data_dir(std::string_view project_id) {
  auto data = HX_TRY(project_data_dir(project_id));
  (void)HX_TRY(open_project_folder(project_id, ProjectFolder::data, MissingFolder::create));
  return path_text(data);
}

Result<std::filesystem::path> ensure_project_exports_dir(std::string_view project_id) {
  auto data = HX_TRY(project_data_dir(project_id));
  (void)HX_TRY(open_project_folder(project_id, ProjectFolder::exports, MissingFolder::create));
  return data / "exports";
}

}  // namespace hx::trovel
