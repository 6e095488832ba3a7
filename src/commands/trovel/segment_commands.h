#pragma once
// Commands that cut video into a project's data folder:
// `extract_trovel_segment_to_project_data` (the source range into
// clip-trimmed.mp4 with trim_metadata.json) and `extract_trovel_studio_clip`
// (a studio clip cut from clip-trimmed.mp4, or the one cut before).

#include "commands/table.h"

namespace hx::commands {

void register_trovel_segment_commands(CommandTable& table);

}  // namespace hx::commands
