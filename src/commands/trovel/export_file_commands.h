#pragma once
// Commands over a project's exports folder and the export files in it, each
// addressed by project id and bare file name.

#include "commands/table.h"

namespace hx::commands {

void register_trovel_export_file_commands(CommandTable& table);

}  // namespace hx::commands
