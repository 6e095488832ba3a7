#pragma once
// The native clip render: `probe_trovel_render_source` (the source's shape
// and the times of the frames a render takes), `start_trovel_clip_render`
// (a native job on a thread of its own that writes exports/<partial name>
// and ends with exactly one result or error, kind "cancelled" after a
// cancel) and `push_trovel_clip_render_cues` (the page's frame plans for a
// running render, as a raw body).

#include "commands/table.h"

namespace hx::commands {

void register_trovel_render_commands(CommandTable& table);

}  // namespace hx::commands
