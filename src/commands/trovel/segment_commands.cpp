/*
 * Cuts video inside a project's data folder in two stages: the first trims a source range into the
 * project's trimmed clip, the second takes a studio clip from that result. Both read their
 * arguments and check the project id at once, then do the file work on the blocking pool, where
 * the answer is sent. The first creates the data folder when needed; the second needs the first to
 * have run.
 */
#include "commands/trovel/segment_commands.h"

#include <string>
#include <utility>

#include "commands/blocking_answer.h"
#include "commands/trovel/segment_times.h"
#include "core/utf8.h"
#include "trovel/data/folder_handles.h"
#include "trovel/data/folders.h"
#include "video/ffmpeg/segment_trim.h"

namespace hx::commands {
namespace {

Status extract_trovel_segment_to_project_data(const Call& call, Responder responder) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_path = HX_TRY(call.args().req<std::string>("filePath"));
  auto start_time = HX_TRY(read_range_time(call.args(), "startTime", true));
  auto end_time = HX_TRY(read_range_time(call.args(), "endTime", false));
  auto data_dir = trovel::project_data_dir(project_id);
  // The error goes out through the responder, so the command returns ok: the call has been
  // answered.
  if (!data_dir) {
    responder.error(std::move(data_dir.error().text));
    return ok();
  }
  // The work may run after this function has returned, so the lambda owns its values and never
  // touches the call.
  answer_from_blocking_pool(
      std::move(responder),
      [project_id = std::move(project_id), data_dir = std::move(*data_dir), file_path = std::move(file_path),
       start_time, end_time]() -> Reply {
        // The cut, its rename and the range record all go through the folder's
        // descriptor; the answer names the clip by the folder's own path.
        auto folder =
            HX_TRY(trovel::open_project_folder(project_id, trovel::ProjectFolder::data, trovel::MissingFolder::create));
        (void)HX_TRY(video::ffmpeg::trim_segment_task(descriptor_path(folder.get()), file_path, start_time, end_time));
        // A native path need not be valid UTF-8, which JSON text requires, hence the lossy
        // conversion.
        return json::Json(utf8::lossy((data_dir / video::ffmpeg::kTrimmedClipFileName).native()));
      });
  return ok();
}

Status extract_trovel_studio_clip(const Call& call, Responder responder) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto start_sec = HX_TRY(call.args().req<double>("startSec"));
  auto end_sec = HX_TRY(call.args().req<double>("endSec"));
  // Only the check matters here; the path is dropped because the work below opens the folder
  // itself.
  if (auto data_dir = trovel::project_data_dir(project_id); !data_dir) {
    responder.error(std::move(data_dir.error().text));
    return ok();
  }
  answer_from_blocking_pool(std::move(responder), [project_id = std::move(project_id), start_sec, end_sec]() -> Reply {
    // A project without a data folder has no trimmed clip; the folder is
    // never made here.
    auto folder = trovel::open_project_folder(project_id, trovel::ProjectFolder::data, trovel::MissingFolder::fail);
    // A missing folder is reported as a missing trimmed clip, while other failures to open it keep
    // their own error.
    if (!folder && folder.error().is(ErrorKind::not_found)) return fail(video::ffmpeg::missing_trimmed_clip_text());
    if (!folder) return fail(std::move(folder.error()));
    const auto clip = HX_TRY(video::ffmpeg::studio_clip_task(descriptor_path(folder->get()), start_sec, end_sec));
    json::Ordered answer;
    answer["fileName"] = clip.file_name;
    answer["offsetSec"] = clip.clip_start;
    answer["durationSec"] = clip.duration;
    answer["reused"] = clip.reused;
    return Answer(std::move(answer));
  });
  return ok();
}

}  // namespace

void register_trovel_segment_commands(CommandTable& table) {
  table.add_async("extract_trovel_segment_to_project_data", extract_trovel_segment_to_project_data);
  table.add_async("extract_trovel_studio_clip", extract_trovel_studio_clip);
}

}  // namespace hx::commands
