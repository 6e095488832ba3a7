#pragma once
// Starting a downloaded, verified update installer.
//
// The update packages are Windows installers (an executable or an MSI
// package). Starting one hands it to the system shell in the installer mode
// of the program's updater settings ("passive": the installer shows its
// progress and asks nothing) and ends the program. This Linux build cannot
// run them: it refuses with `kInstallerUnavailable` and leaves the program
// running. Nothing of the package is written anywhere.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hx::platform {

enum class InstallerKind { Executable, Msi };

struct InstallerPackage {
  InstallerKind kind = InstallerKind::Executable;
  std::vector<std::uint8_t> bytes;
};

inline constexpr std::string_view kInstallerUnavailable =
    "Installing updates is not supported on Linux: the update was downloaded and its signature verified, "
    "but its Windows installer cannot run here";

// Starts the installer and ends the program with exit code 0 without waiting
// for it; on failure answers the error and the program runs on.
Status start_installer(const InstallerPackage& package, std::string_view install_mode);

}  // namespace hx::platform
