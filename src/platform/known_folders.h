#pragma once
// The user's known folders. On this platform the roaming application-data
// folder is $XDG_DATA_HOME (default ~/.local/share) and Documents is the XDG
// documents folder (XDG_DOCUMENTS_DIR of ~/.config/user-dirs.dirs, default
// ~/Documents).

#include <filesystem>

#include "core/result.h"

namespace hx::platform {

// Roaming application data: where "com.halvex.app" lives.
Result<std::filesystem::path> app_data_dir();

// The user's Documents folder.
Result<std::filesystem::path> documents_dir();

// The user's home folder ($HOME).
Result<std::filesystem::path> home_dir();

}  // namespace hx::platform
