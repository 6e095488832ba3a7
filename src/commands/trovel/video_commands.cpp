/*
 * Answers two questions about a media file given by path: where the key frame before a time lies,
 * and what bytes a time range holds. Arguments are read on the calling side, so a bad one fails
 * before work is queued; the media work and its answer then happen on the blocking pool.
 */
#include "commands/trovel/video_commands.h"

#include <string>
#include <utility>

#include "commands/blocking_answer.h"
#include "commands/trovel/segment_times.h"
#include "video/ffmpeg/frames.h"
#include "video/ffmpeg/keyframe.h"

namespace hx::commands {
namespace {

Status snap_trovel_to_keyframe(const Call& call, Responder responder) {
  auto file_path = HX_TRY(call.args().req<std::string>("filePath"));
  auto start_time = HX_TRY(call.args().req<double>("startTime"));
  // snap_keyframe_blocking_task
  answer_from_blocking_pool(std::move(responder), [file_path = std::move(file_path), start_time]() -> Reply {
    const double seconds = HX_TRY(video::ffmpeg::find_keyframe_before(file_path, start_time));
    return json::Json(seconds);
  });
  return ok();
}

Status extract_trovel_segment(const Call& call, Responder responder) {
  auto file_path = HX_TRY(call.args().req<std::string>("filePath"));
  // Each time is checked alone; nothing here compares start with end.
  auto start_time = HX_TRY(read_range_time(call.args(), "startTime", true));
  auto end_time = HX_TRY(read_range_time(call.args(), "endTime", false));
  // extract_segment_blocking_task
  answer_from_blocking_pool(std::move(responder), [file_path = std::move(file_path), start_time, end_time]() -> Reply {
    auto bytes = HX_TRY(video::ffmpeg::extract_segment_bytes(file_path, start_time, end_time));
    // The clip goes back as raw bytes, not wrapped in JSON.
    return Answer::bytes(std::move(bytes));
  });
  return ok();
}

}  // namespace

void register_trovel_video_commands(CommandTable& table) {
  table.add_async("snap_trovel_to_keyframe", snap_trovel_to_keyframe);
  table.add_async("extract_trovel_segment", extract_trovel_segment);
}

}  // namespace hx::commands
