#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace hx::platform {
namespace fs = std::filesystem;

namespace {

// An environment value that is set, not empty and an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Reads XDG_DOCUMENTS_DIR from user-dirs.dirs: a line of the form
// XDG_DOCUMENTS_DIR="$HOME/Documents" (or an absolute path).
std::optional<fs::path> user_dirs_documents(const fs::path& home) {
  fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      if (rest.empty()) return std::nullopt;  // a documents folder equal to $HOME is treated as unset
      return home / rest;
    }
    if (!value.empty() && value.front() == '/') return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> home_dir() {
  if (auto h = absolute_env("HOME")) return *h;
  return fail("The home folder could not be found: HOME is not set");
}

Result<fs::path> app_data_dir() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return *d;
  auto home = home_dir();
  if (!home) return fail("The application data folder could not be found: HOME is not set");
  return *home / ".local" / "share";
}

Result<fs::path> documents_dir() {
  if (auto d = absolute_env("XDG_DOCUMENTS_DIR")) return *d;
  auto home = home_dir();
  if (!home) return fail("The Documents folder could not be found: HOME is not set");
  if (auto d = user_dirs_documents(*home)) return *d;
  return *home / "Documents";
}

}  // namespace hx::platform
