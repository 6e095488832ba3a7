#pragma once
// The command that stages a clip's hand-off to the web editor.

#include "commands/table.h"

namespace hx::commands {

void register_trovel_studio_import_commands(CommandTable& table);

}  // namespace hx::commands
