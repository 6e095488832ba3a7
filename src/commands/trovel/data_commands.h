#pragma once
// Commands over a project's data folder: the projects folder, the data
// folder, whole and positioned writes, reads, removal of an export file and
// of a project's folder.

#include "commands/table.h"

namespace hx::commands {

void register_trovel_data_commands(CommandTable& table);

}  // namespace hx::commands
