#pragma once
// Opening things with the system's handlers: a path with its default
// program (a folder in the file manager), a file shown selected in its
// folder, and a web or mail address. The desktop program uses the GIO
// implementation (`system_opener`); tests use a recording stand-in.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hx::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  // Opens the path with the system's default handler and no particular
  // program; a folder opens in the file manager.
  virtual Status open_path(const std::string& path) = 0;

  // Opens the folder that holds the item in the file manager with the item
  // selected. Implementations check the path with `reveal_target` first.
  virtual Status reveal(const std::filesystem::path& path) = 0;

  // Opens an http, https or mailto address; any other address is refused
  // with "Not allowed to open url <url>" (see `check_openable_url`).
  virtual Status open_url(const std::string& url) = 0;
};

// The path a reveal works on: made absolute (an empty path fails with "Cannot
// reveal an empty path"); a path that does not exist fails with the system's
// text ("No such file or directory (os error 2)").
Result<std::filesystem::path> reveal_target(const std::filesystem::path& path);

// Only http, https and mailto addresses (scheme compared without case) may
// leave the program.
Status check_openable_url(std::string_view url);

// The opener over GIO: default handlers for paths and addresses, the file
// manager's ShowItems call on the session bus for a reveal (falling back to
// opening the containing folder). Never runs a shell.
std::shared_ptr<Opener> system_opener();

}  // namespace hx::platform
