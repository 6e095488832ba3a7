#pragma once
// Three small file commands over a project's folders whose bodies are the
// router's own: `remove_trovel_export_file`, `write_trovel_project_data_bytes`
// and `get_trovel_project_data_file_path`. All sync; every project id and
// file name is checked before any path is formed.

#include "commands/table.h"

namespace hx::commands {

void register_trovel_direct_file_commands(CommandTable& table);

}  // namespace hx::commands
