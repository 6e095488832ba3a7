#pragma once
// Commands over the local database: the projects of a workspace (store, read,
// delete and the paged home-screen list), the keyed JSON records of the web
// interface, and where the database file lies with the SQLite version.

#include "commands/table.h"

namespace hx::commands {

void register_local_db_commands(CommandTable& table);

}  // namespace hx::commands
