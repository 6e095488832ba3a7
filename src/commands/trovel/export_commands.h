#pragma once
// Commands over export rows and their publishes: list, library, get, upsert,
// delete with the file, purge, social patch, publish record and publish list.

#include "commands/table.h"

namespace hx::commands {

void register_trovel_export_commands(CommandTable& table);

}  // namespace hx::commands
