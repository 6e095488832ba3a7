#pragma once
// Deep links: the URL schemes the program owns, the list of current links,
// the hand-over of a link from a later start, and the per-user registration
// of a scheme with the desktop (a .desktop file with
// MimeType=x-scheme-handler/<scheme> under $XDG_DATA_HOME/applications, made
// the default handler in $XDG_CONFIG_HOME/mimeapps.list), so that a link of
// the scheme starts the program with the link as its only argument.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace hx::shell {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

class DeepLinkState {
 public:
  // From the plugin settings {"desktop": {"schemes": [...]}}; a missing or
  // unusable value gives a plugin without a configuration.
  explicit DeepLinkState(const json::Json* settings);

  bool configured() const { return schemes_.has_value(); }
  const std::vector<std::string>& schemes() const;

  // When `args` is exactly the program path and one absolute URL of a
  // configured scheme: makes that URL the only current link and returns it.
  std::optional<std::string> take_from_args(const std::vector<std::string>& args);

  std::vector<std::string> current() const;
  void set_current(std::vector<std::string> urls);

 private:
  std::optional<std::vector<std::string>> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

struct DesktopRegistration {
  std::filesystem::path desktop_file;
  std::filesystem::path mimeapps;
};

// Writes (or overwrites) the handler entry for `scheme` and makes it the
// user's default handler for x-scheme-handler/<scheme>.
Result<DesktopRegistration> register_desktop_scheme(const std::string& scheme, const std::string& app_name,
                                                    const std::filesystem::path& program);

// The Exec line's program argument, quoted by the desktop-entry rules.
std::string desktop_exec_quote(const std::string& arg);

}  // namespace hx::shell
