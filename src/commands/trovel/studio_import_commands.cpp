/*
 * Passes a manifest's text and two file names to the staging code for one project and returns what
 * was staged as JSON.
 */
#include "commands/trovel/studio_import_commands.h"

#include <string>

#include "trovel/data/studio_import.h"

namespace hx::commands {
namespace {

Reply stage_trovel_studio_import(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto manifest_file_name = HX_TRY(call.args().req<std::string>("manifestFileName"));
  auto video_file_name = HX_TRY(call.args().req<std::string>("videoFileName"));
  auto manifest_contents = HX_TRY(call.args().req<std::string>("manifestContents"));
  // The manifest arrives as contents, the video only by name. A staging error is returned to the
  // page unchanged.
  auto staged = HX_TRY(trovel::stage_studio_import(project_id, manifest_file_name, video_file_name, manifest_contents));
  return trovel::staged_studio_import_to_json(staged);
}

}  // namespace

void register_trovel_studio_import_commands(CommandTable& table) {
  table.add_blocking("stage_trovel_studio_import", stage_trovel_studio_import);
}

}  // namespace hx::commands
