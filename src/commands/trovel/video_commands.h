#pragma once
// Commands over media files: snapping a time to the previous key frame
// (`snap_trovel_to_keyframe`) and cutting a range into MP4 bytes by stream
// copy (`extract_trovel_segment`). The media work runs on the blocking pool.

#include "commands/table.h"

namespace hx::commands {

void register_trovel_video_commands(CommandTable& table);

}  // namespace hx::commands
