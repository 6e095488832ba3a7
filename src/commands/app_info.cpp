/*
 * Registers two argument-free sync commands that answer compile-time constants, so neither needs
 * any managed state.
 */
#include "commands/app_info.h"

namespace hx::commands {

void register_app_info_commands(CommandTable& table) {
  table.add_sync("get_app_name", [](const Call&) -> Reply { return json::Json(kAppName); });
  table.add_sync("get_app_version", [](const Call&) -> Reply { return json::Json(kAppVersion); });
}

}  // namespace hx::commands
