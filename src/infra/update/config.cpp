// The build's updater settings. HALVEX_UPDATER_PUBKEY is defined for this
// file only, from the CMake cache variable of the same name.
#include <string>

#include "infra/update/endpoint.h"
#include "infra/update/updater.h"

#ifndef HALVEX_UPDATER_PUBKEY
#define HALVEX_UPDATER_PUBKEY ""
#endif

namespace hx::infra::update {

namespace {

// The processor architecture name this program was built for ("x86_64").
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

}  // namespace

UpdaterConfig UpdaterConfig::from_build() {
  UpdaterConfig c;
  c.endpoint = std::string(kUpdateEndpoint);
  c.pubkey = HALVEX_UPDATER_PUBKEY;
  c.current_version = HALVEX_VERSION;
  c.arch = std::string(build_arch());
  return c;
}

}  // namespace hx::infra::update
