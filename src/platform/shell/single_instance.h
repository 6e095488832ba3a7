#pragma once
// One running instance per user session. The first start takes a lock file
// and listens on a Unix socket, both in the runtime folder
// ($XDG_RUNTIME_DIR, else "halvex-<uid>" in the temporary folder); a later
// start finds the lock taken, sends its argument list and working directory
// over the socket and is told to end.
//
// The message is one JSON object {"args": [...], "cwd": "..."}, written whole
// before the sender shuts its side down; the listener reads at most 1 MiB.
// Only the user's own processes can reach the socket: the folder must be the
// user's (one of another user is refused, a wider mode is narrowed to 0700),
// the socket is mode 0600, and both sides accept only a peer of their own uid
// (SO_PEERCRED).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace hx::shell {

struct SecondStart {
  std::vector<std::string> args;  // the later start's argv, program path first
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(SecondStart)>;

  enum class Role { Primary, Forwarded };

  // Takes the instance for `identifier` or hands `start` to the running one.
  // As primary, `on_second_start` is called on the listener's own thread for
  // every later start.
  static Result<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire(const std::string& identifier,
                                                                          const SecondStart& start,
                                                                          Callback on_second_start);
  // Same, with the runtime folder given.
  static Result<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire_in(const std::filesystem::path& folder,
                                                                             const std::string& identifier,
                                                                             const SecondStart& start,
                                                                             Callback on_second_start);
  ~SingleInstance();

 private:
  SingleInstance() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The folder `acquire` uses.
std::filesystem::path instance_folder();

// The current process's argument list and working directory.
SecondStart current_start(int argc, char** argv);

}  // namespace hx::shell
