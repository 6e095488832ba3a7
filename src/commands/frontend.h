#pragma once
// The page's introduction to the native side: `frontend_ready` (the calling
// page becomes the active page session of the native job registry) and
// `frontend_startup_log` (start-up and error lines of the page into the log).

#include "commands/table.h"

namespace hx::commands {

void register_frontend_commands(CommandTable& table);

}  // namespace hx::commands
