#pragma once
// Commands over owners: the owner list, one owner, upsert and delete; an
// owner's channels (list, upsert, delete); the owner of a project (set, get)
// and the projects assigned to an owner.

#include "commands/table.h"

namespace hx::commands {

void register_trovel_owner_commands(CommandTable& table);

}  // namespace hx::commands
