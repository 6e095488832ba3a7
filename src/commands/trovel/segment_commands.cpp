#include "commands/trovel/segment_commands.h"

#include <string>
#include <utility>

#include "commands/blocking_answer.h"
#include "commands/trovel/segment_times.h"
#include "core/regular_file.h"
#include "trovel/data/folders.h"
#include "video/ffmpeg/segment_trim.h"

namespace hx::commands {
namespace {

// A file the decoder is about to open: a link, FIFO or device in its place
// is refused without blocking; a missing one is left to the decoder's own
// message.
Status refuse_irregular_file(const std::filesystem::path& path) {
  auto checked = require_regular_file(path);
  if (!checked && checked.error().is(ErrorKind::not_found)) return ok();
  return checked;
}

Status extract_trovel_segment_to_project_data(const Call& call, Responder responder) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_path = HX_TRY(call.args().req<std::string>("filePath"));
  auto start_time = HX_TRY(read_range_time(call.args(), "startTime", true));
  auto end_time = HX_TRY(read_range_time(call.args(), "endTime", false));
  auto data_dir = trovel::project_data_dir(project_id);
  if (!data_dir) {
    responder.error(std::move(data_dir.error().text));
    return ok();
  }
  answer_from_blocking_pool(
      std::move(responder),
      [data_dir = std::move(*data_dir), file_path = std::move(file_path), start_time, end_time]() -> Reply {
        auto path = HX_TRY(video::ffmpeg::trim_segment_task(data_dir, file_path, start_time, end_time));
        return json::Json(std::move(path));
      });
  return ok();
}

Status extract_trovel_studio_clip(const Call& call, Responder responder) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto start_sec = HX_TRY(call.args().req<double>("startSec"));
  auto end_sec = HX_TRY(call.args().req<double>("endSec"));
  auto data_dir = trovel::project_data_dir(project_id);
  if (!data_dir) {
    responder.error(std::move(data_dir.error().text));
    return ok();
  }
  answer_from_blocking_pool(std::move(responder), [data_dir = std::move(*data_dir), start_sec, end_sec]() -> Reply {
    HX_TRY_STATUS(refuse_irregular_file(data_dir / "clip-trimmed.mp4"));
    const auto clip = HX_TRY(video::ffmpeg::studio_clip_task(data_dir, start_sec, end_sec));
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
