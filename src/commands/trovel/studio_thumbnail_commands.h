#pragma once
// `extract_trovel_studio_thumbnails`: builds, or finds already built, the
// studio thumbnail pack of a video in a project's data folder, with
// `studio-thumbnails-progress` events while it works.

#include "commands/table.h"

namespace hx::commands {

void register_trovel_studio_thumbnail_commands(CommandTable& table);

}  // namespace hx::commands
