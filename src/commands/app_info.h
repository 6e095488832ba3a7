#pragma once
// The product's name and version, as the page shows them.

#include "commands/table.h"

namespace hx::commands {

inline constexpr std::string_view kAppName = "Halvex";
inline constexpr std::string_view kAppVersion = HALVEX_VERSION;

void register_app_info_commands(CommandTable& table);

}  // namespace hx::commands
