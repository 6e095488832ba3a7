#pragma once
// The folders of one project opened as descriptors: the project folder from
// the projects root, then `data`, then `exports`, each step opened without
// following a link (O_NOFOLLOW | O_DIRECTORY relative to the step before).
// The file operations of the exports and the data folder work relative to
// these descriptors, so a link put in place of `data` or `exports` (or of the
// project folder) is refused with a sentence and nothing outside the project
// is read, written or removed.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/regular_file.h"
#include "core/result.h"

namespace hx::trovel {

enum class ProjectFolder { project, data, exports };

// Whether a missing folder on the way is made (as mkdir does, mode 0777 less
// the umask) or is an error (the system's "No such file or directory").
enum class MissingFolder { create, fail };

// Opens the project's folder `which` (the project id is checked first). A
// link in place of one of the folders fails with
//   "Refusing a link in place of the project's exports folder."
// ("data folder", "project folder" alike; kind invalid_input); any other
// failure is the system's text (`os_error`).
Result<UniqueFd> open_project_folder(std::string_view project_id, ProjectFolder which, MissingFolder missing);

// The same below an open projects root, `project` being one entry's name.
Result<UniqueFd> open_project_folder_at(int root, const std::string& project, ProjectFolder which,
                                        MissingFolder missing);

// Creates the data folder with every missing parent and answers its path
// text; a link in place of the project, data or exports folder is refused.
Result<std::string> ensure_project_data_dir(std::string_view project_id);

// Creates the exports folder with every missing parent and answers its path.
Result<std::filesystem::path> ensure_project_exports_dir(std::string_view project_id);

}  // namespace hx::trovel
