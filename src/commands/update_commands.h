#pragma once
// The update commands: `check_for_app_update` asks the update server for a
// newer release and keeps it as the pending update; `install_app_update`
// takes the pending update, downloads it with progress messages on the
// page's channel `onEvent`, verifies it and starts its installer.
//
// `onEvent` is a channel id the page chose (a text or a whole number). Each
// `DownloadEvent` goes to the calling web view as the host event
// "channel:<id>" (`event_script`), so the page listens with
// `listen("channel:" + id, …)`. A message that cannot be delivered is
// dropped; the download goes on.

#include <string>

#include "commands/table.h"
#include "infra/update/updater.h"

namespace hx::commands {

// Registers both commands with the updater settings they use (the program's
// are `UpdaterConfig::from_build()`).
void register_update_commands(CommandTable& table, infra::update::UpdaterConfig config);

}  // namespace hx::commands
