#pragma once
// Recognising an update package: a Windows executable installer (first bytes
// "MZ"), an MSI package (the compound-file signature D0 CF 11 E0 A1 B1 1A E1),
// or a ZIP archive (first bytes "PK") holding one of them as a ".exe" or
// ".msi" entry.

#include <cstdint>
#include <span>

#include "core/result.h"
#include "platform/installer.h"

namespace hx::infra::update {

// "invalid updater binary format" for anything else; "binary for the current
// target not found in the archive" for an archive without an installer.
Result<platform::InstallerPackage> recognise_package(std::span<const std::uint8_t> bytes);

}  // namespace hx::infra::update
