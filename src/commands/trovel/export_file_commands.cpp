#include "commands/trovel/export_file_commands.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/trovel/opener_access.h"
#include "trovel/data/files.h"
#include "trovel/data/folders.h"

namespace hx::commands {
namespace fs = std::filesystem;

namespace {

struct ExportFile {
  fs::path path;
  std::string file_name;
};

Result<ExportFile> export_file_args(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  auto path = HX_TRY(trovel::export_file_path(project_id, file_name));
  return ExportFile{std::move(path), std::move(file_name)};
}

// Any entry counts, a folder included; links are followed.
Status require_present(const ExportFile& file) {
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0) {
    return fail(ErrorKind::not_found, fmt::format("Export file not found: {}", file.file_name));
  }
  return ok();
}

Reply ensure_trovel_project_exports_dir(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  return json::Json(trovel::path_text(HX_TRY(trovel::ensure_project_exports_dir(project_id))));
}

Reply open_trovel_project_exports_dir(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  const std::string folder = trovel::path_text(HX_TRY(trovel::ensure_project_exports_dir(project_id)));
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
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0) return fail(trovel::io_error_text(errno));
  return json::Json(static_cast<std::uint64_t>(st.st_size));
}

Reply copy_trovel_export_file(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  auto destination = HX_TRY(call.args().req<std::string>("destinationPath"));
  ExportFile file{HX_TRY(trovel::export_file_path(project_id, file_name)), file_name};
  HX_TRY_STATUS(require_present(file));
  HX_TRY_STATUS(trovel::copy_file_to(file.path, fs::path(destination)));
  return Answer{};
}

Reply reveal_trovel_export_in_folder(const Call& call) {
  auto file = HX_TRY(export_file_args(call));
  HX_TRY_STATUS(require_present(file));
  auto* opener = HX_TRY(app_opener(call.app()));
  HX_TRY_STATUS(opener->reveal(file.path));
  return json::Json(trovel::path_text(file.path));
}

}  // namespace

void register_trovel_export_file_commands(CommandTable& table) {
  table.add_sync("ensure_trovel_project_exports_dir", ensure_trovel_project_exports_dir);
  table.add_sync("open_trovel_project_exports_dir", open_trovel_project_exports_dir);
  table.add_sync("get_trovel_export_file_path", get_trovel_export_file_path);
  table.add_sync("stat_trovel_export_file", stat_trovel_export_file);
  table.add_sync("copy_trovel_export_file", copy_trovel_export_file);
  table.add_sync("reveal_trovel_export_in_folder", reveal_trovel_export_in_folder);
}

}  // namespace hx::commands
