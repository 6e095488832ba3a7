/*
 * Works on a project's exports folder and the files in it: it creates and opens the folder, and
 * locates, measures, finishes, copies or reveals a single file. Most file commands build an
 * ExportFile from the project id and file name, and those that need the file to exist pass it
 * through require_present before acting. That check gives a missing file one wording through
 * not_found_as_missing_export, while the size command passes the stat error on as it came.
 */
#include "commands/trovel/export_file_commands.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/trovel/opener_access.h"
#include "core/os_error.h"
#include "core/regular_file.h"
#include "trovel/data/files.h"
#include "trovel/data/folder_handles.h"
#include "trovel/data/folders.h"

namespace hx::commands {
namespace fs = std::filesystem;

namespace {

// The id and name travel with the path because the stat takes those two and the error text needs
// the name; the path serves the answers and the reveal.
struct ExportFile {
  std::string project_id;
  std::string file_name;
  fs::path path;
};

// Forms the path before the strings are moved into the result, since export_file_path needs both.
// Success does not mean the file is there; callers find that out through the stat.
Result<ExportFile> export_file_args(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  auto path = HX_TRY(trovel::export_file_path(project_id, file_name));
  return ExportFile{std::move(project_id), std::move(file_name), std::move(path)};
}

// The export file's metadata, read through a descriptor opened without
// following a link and without blocking, inside the exports folder opened
// the same way: a link, a FIFO or a device in the exports folder, or a link
// in place of the folder, is refused. A folder of that name answers as it
// always did.
Result<struct stat> export_entry_stat(const ExportFile& file) {
  return trovel::stat_export_entry(file.project_id, file.file_name);
}

// Rewrites only a not_found error, so "clip.mp4" gives "Export file not found: clip.mp4". Success
// and other errors come back untouched, which keeps a refused link or a permission problem
// distinct from absence.
Status not_found_as_missing_export(Status status, const ExportFile& file) {
  if (!status && status.error().is(ErrorKind::not_found))
    return fail(ErrorKind::not_found, fmt::format("Export file not found: {}", file.file_name));
  return status;
}

Status require_present(const ExportFile& file) {
  auto st = export_entry_stat(file);
  if (!st) return not_found_as_missing_export(fail(st.error()), file);
  return ok();
}

Reply ensure_trovel_project_exports_dir(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  return json::Json(trovel::path_text(HX_TRY(trovel::ensure_project_exports_dir(project_id))));
}

Reply open_trovel_project_exports_dir(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  const std::string folder = trovel::path_text(HX_TRY(trovel::ensure_project_exports_dir(project_id)));
  // The folder is ensured first, so it exists even when no opener is available and the call fails
  // here.
  auto* opener = HX_TRY(app_opener(call.app()));
  HX_TRY_STATUS(opener->open_path(folder));
  return json::Json(folder);
}

Reply get_trovel_export_file_path(const Call& call) {
  auto file = HX_TRY(export_file_args(call));
  HX_TRY_STATUS(require_present(file));
  return json::Json(trovel::path_text(file.path));
}

Reply stat_trovel_export_file(const Call& call) {
  auto file = HX_TRY(export_file_args(call));
  const auto st = HX_TRY(export_entry_stat(file));
  // The size in bytes. The signed st_size is cast so that the page receives an unsigned number.
  return json::Json(static_cast<std::uint64_t>(st.st_size));
}

// Moves a render's finished partial file to its export name.
Reply finish_trovel_export_file(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto partial_name = HX_TRY(call.args().req<std::string>("partialFileName"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  // Both names are handed on as received; no ExportFile is built and no presence check is made
  // here, so a missing partial file is reported in the words of finish_export_file.
  HX_TRY_STATUS(trovel::finish_export_file(project_id, partial_name, file_name));
  return Answer{};
}

Reply copy_trovel_export_file(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  auto destination = HX_TRY(call.args().req<std::string>("destinationPath"));
  // The strings are copied, not moved, because opening the source below needs them again.
  ExportFile file{project_id, file_name, HX_TRY(trovel::export_file_path(project_id, file_name))};
  HX_TRY_STATUS(require_present(file));
  auto source = trovel::open_export_file(project_id, file_name, O_RDONLY);
  // The file can vanish between the check and the open, so the open error gets the same wording.
  // The status passed here is a failure in every case, so the macro returns and `*source` below is
  // reached only with an open file.
  if (!source) HX_TRY_STATUS(not_found_as_missing_export(fail(source.error()), file));
  HX_TRY_STATUS(trovel::copy_file_to(*source, fs::path(destination)));
  return Answer{};
}

Reply reveal_trovel_export_in_folder(const Call& call) {
  auto file = HX_TRY(export_file_args(call));
  // Checked before the opener is fetched, so a missing file is reported as such even where no
  // opener exists.
  HX_TRY_STATUS(require_present(file));
  auto* opener = HX_TRY(app_opener(call.app()));
  HX_TRY_STATUS(opener->reveal(file.path));
  return json::Json(trovel::path_text(file.path));
}

}  // namespace

// Only the finishing step is registered as blocking; the others, the copy included, are sync.
void register_trovel_export_file_commands(CommandTable& table) {
  table.add_sync("ensure_trovel_project_exports_dir", ensure_trovel_project_exports_dir);
  table.add_sync("open_trovel_project_exports_dir", open_trovel_project_exports_dir);
  table.add_sync("get_trovel_export_file_path", get_trovel_export_file_path);
  table.add_sync("stat_trovel_export_file", stat_trovel_export_file);
  table.add_sync("copy_trovel_export_file", copy_trovel_export_file);
  table.add_blocking("finish_trovel_export_file", finish_trovel_export_file);
  table.add_sync("reveal_trovel_export_in_folder", reveal_trovel_export_in_folder);
}

}  // namespace hx::commands
