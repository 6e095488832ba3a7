#pragma once
// `register_media_source`: registers a source file of the page and answers
// its addresses, `url` for byte-range reads over the media scheme and
// `playbackUrl` for video elements (the loopback media server; absent when
// that server could not start).

#include "commands/table.h"

namespace hx::commands {

void register_media_commands(CommandTable& table);

}  // namespace hx::commands
