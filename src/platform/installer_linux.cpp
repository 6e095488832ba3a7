#include "platform/installer.h"

#include <string>

namespace hx::platform {

Status start_installer(const InstallerPackage&, std::string_view) { return fail(std::string(kInstallerUnavailable)); }

}  // namespace hx::platform
