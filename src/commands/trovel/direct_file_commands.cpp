#include "commands/trovel/direct_file_commands.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/whole_file.h"
#include "trovel/data/files.h"
#include "trovel/data/folders.h"

namespace hx::commands {

namespace {
namespace fs = std::filesystem;

// Whether the file-system information of the path can be read (links followed).
bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Reply remove_trovel_export_file(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  HX_TRY_STATUS(trovel::check_project_id(project_id));
  (void)HX_TRY(trovel::export_file_path(project_id, file_name));
  // Only a file that is really not there counts as removed; a file that
  // cannot be reached (no permission, a folder of that name, a link in
  // place of the exports folder) is reported.
  HX_TRY_STATUS(trovel::remove_export_file(project_id, file_name));
  return Answer{};
}

Reply write_trovel_project_data_bytes(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  auto contents = HX_TRY(call.args().req<std::vector<std::uint8_t>>("contents"));
  HX_TRY_STATUS(trovel::check_project_id(project_id));
  HX_TRY_STATUS(trovel::check_file_name(file_name));
  HX_TRY_STATUS(trovel::write_project_data_file(project_id, file_name, contents));
  return Answer{};
}

Reply get_trovel_project_data_file_path(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  HX_TRY_STATUS(trovel::check_project_id(project_id));
  HX_TRY_STATUS(trovel::check_file_name(file_name));
  auto path = HX_TRY(trovel::project_data_dir(project_id)) / file_name;
  if (!has_metadata(path)) return fail(ErrorKind::not_found, "File not found: " + file_name);
  return json::Json(trovel::path_text(path));
}
}  // namespace

void register_trovel_direct_file_commands(CommandTable& table) {
  table.add_sync("remove_trovel_export_file", remove_trovel_export_file);
  table.add_sync("write_trovel_project_data_bytes", write_trovel_project_data_bytes);
  table.add_sync("get_trovel_project_data_file_path", get_trovel_project_data_file_path);
}

}  // namespace hx::commands
