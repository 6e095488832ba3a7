#include "commands/trovel/studio_thumbnail_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "commands/blocking_answer.h"
#include "trovel/data/folder_handles.h"
#include "trovel/data/folders.h"
#include "video/ffmpeg/studio_thumbnails.h"

namespace hx::commands {
namespace {

Status extract_trovel_studio_thumbnails(const Call& call, Responder responder) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto video_file_name = HX_TRY(call.args().req<std::string>("videoFileName"));
  auto force = HX_TRY(call.args().opt<bool>("force")).value_or(false);

  // The name is judged before the project id, and both before any path.
  if (auto named = trovel::check_file_name(video_file_name); !named) {
    responder.error(std::move(named.error().text));
    return ok();
  }
  if (auto data_dir = trovel::project_data_dir(project_id); !data_dir) {
    responder.error(std::move(data_dir.error().text));
    return ok();
  }

  // The thumbnail build decodes the whole video: it runs on the blocking
  // pool, and the events leave from there through the application's sink.
  answer_from_blocking_pool(std::move(responder),
                            [video_file_name = std::move(video_file_name), force, events = call.app().events,
                             project_id = std::move(project_id)]() -> Reply {
                              // The video is read and the pack written through
                              // the data folder's descriptor.
                              auto folder = HX_TRY(trovel::open_project_folder(project_id, trovel::ProjectFolder::data,
                                                                               trovel::MissingFolder::create));
                              auto result = HX_TRY(video::ffmpeg::generate_studio_thumbnails(
                                  descriptor_path(folder.get()), video_file_name, force, events, project_id));
                              json::Ordered answer = json::Ordered::object();
                              answer["indexFileName"] = result.index_file_name;
                              answer["packFileName"] = result.pack_file_name;
                              answer["intervalSec"] = result.interval_sec;
                              answer["videoFileName"] = result.video_file_name;
                              answer["height"] = result.height;
                              answer["count"] = result.count;
                              return Answer(std::move(answer));
                            });
  return ok();
}

}  // namespace

void register_trovel_studio_thumbnail_commands(CommandTable& table) {
  table.add_async("extract_trovel_studio_thumbnails", extract_trovel_studio_thumbnails);
}

}  // namespace hx::commands
