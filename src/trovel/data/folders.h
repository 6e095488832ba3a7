#pragma once
// The folder layout of local projects and the checks that guard it.
//
//   <Documents>/Halvex/projects                  projects root
//   <projects root>/<projectId>                  project folder
//   <project folder>/data                        data folder
//   <data folder>/exports                        exports folder
//
// Computing a path creates nothing. Every project id passes
// `check_project_id` inside the functions that join it, and every file name
// from a caller passes `check_file_name` before it is joined, so no caller can
// form a path outside the projects root. All functions are plain blocking
// calls; the commands choose the thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace hx::trovel {

// <Documents>/Halvex/projects. Fails with
// "Cannot resolve Documents directory: unknown path".
Result<std::filesystem::path> projects_root();

// A project id is 1 to 128 characters, each an ASCII letter, digit, '-' or
// '_' (random UUIDs and 32-hex ids pass). Anything else fails with
// "Invalid project id: <id>".
Status check_project_id(std::string_view project_id);

// <projects root>/<projectId>, the project's whole folder (id checked first).
Result<std::filesystem::path> project_dir(std::string_view project_id);

// <projects root>/<projectId>/data (id checked first).
Result<std::filesystem::path> project_data_dir(std::string_view project_id);

// A caller's file name must be one plain name: not empty ("Export file name
// is empty."), no ".." anywhere, no '/' or '\', not ".", no drive prefix
// such as "C:", and no control character ("Invalid export file name: <name>");
// no C1 control nor mark or override of the text direction, which would
// show the name other than it is ("Invalid export file name: it contains
// the invisible control character U+202E."). The texts say "export file
// name" for data files too.
Status check_file_name(std::string_view file_name);

// <data folder>/exports/<file name>; the name is checked before the project.
Result<std::filesystem::path> export_file_path(std::string_view project_id, std::string_view file_name);

// <data folder>/<file name>; the name is checked before the project.
Result<std::filesystem::path> project_data_file_path(std::string_view project_id, std::string_view file_name);

// True only when the export file exists and is a regular file (links
// followed); every failure, a refused name included, answers false.
bool export_file_is_present(std::string_view project_id, std::string_view file_name);

// Creates a folder with every missing parent (an existing folder is fine);
// fails with `io_error_text`.
Status create_folders(const std::filesystem::path& folder);

// The text of a file-system error: "<system message> (os error N)".
std::string io_error_text(const std::error_code& ec);
std::string io_error_text(int errno_value);

// A path as text for the page; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace hx::trovel
