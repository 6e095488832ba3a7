#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"

namespace hx::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr const char* kTarget = "app_lib::shell::single_instance";

std::string os_error() { return std::strerror(errno); }

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return fail(fmt::format("The instance socket path is too long: {}", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side or `limit` bytes; waits at most
// `timeout_ms` for each chunk.
std::optional<std::string> read_all(int fd, std::size_t limit, int timeout_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

// The user id of the process at the other end of a connected socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
  return cred.uid;
}

// The folder of the lock and the socket must be ours alone: a directory (no
// link) owned by this user, reachable by nobody else. One we own with wider
// permissions is narrowed to 0700; one owned by another user is refused, since
// that user could then hold the lock and receive our arguments.
Status check_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Cannot create the instance folder {}: {}", folder.string(), ec.message()));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail(fmt::format("Cannot read the instance folder {}: {}", folder.string(), os_error()));
  }
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("The instance folder {} is not a folder", folder.string()));
  if (info.st_uid != ::geteuid()) {
    return fail(fmt::format("The instance folder {} belongs to another user (uid {})", folder.string(), info.st_uid));
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(fmt::format("Cannot make the instance folder {} private: {}", folder.string(), os_error()));
  }
  return ok();
}

}  // namespace

std::filesystem::path instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute()) {
    return runtime;
  }
  // Without a runtime folder (ssh, su, cron, containers) the shared temporary
  // folder would be open to every local user: a folder of our own below it.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("halvex-{}", ::geteuid());
}

struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread listener;
  Callback callback;

  ~Impl() {
    if (stop_pipe[1] >= 0) {
      char c = 0;
      (void)!::write(stop_pipe[1], &c, 1);
    }
    if (listener.joinable()) listener.join();
    for (int fd : {listen_fd, stop_pipe[0], stop_pipe[1], lock_fd})
      if (fd >= 0) ::close(fd);
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Only a process of this user may hand us arguments.
      if (auto uid = peer_uid(conn); !uid || *uid != ::geteuid()) {
        ::close(conn);
        log::warn(kTarget, "Refused a later start from another user");
        continue;
      }
      auto text = read_all(conn, kMaxMessage, 5000);
      std::optional<SecondStart> start;
      if (text) {
        auto doc = json::parse(*text);
        if (doc && doc->is_object() && (*doc)["args"].is_array()) {
          SecondStart s;
          bool good = true;
          for (const auto& a : (*doc)["args"]) {
            if (!a.is_string())
              good = false;
            else
              s.args.push_back(a.get<std::string>());
          }
          if (doc->contains("cwd") && (*doc)["cwd"].is_string()) s.cwd = (*doc)["cwd"].get<std::string>();
          if (good) start = std::move(s);
        }
      }
      write_all(conn, start ? "ok" : "bad");
      ::close(conn);
      if (start)
        callback(std::move(*start));
      else
        log::warn(kTarget, "Ignored a malformed message from a later start");
    }
  }
};

SingleInstance::~SingleInstance() = default;

Result<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    const std::string& identifier, const SecondStart& start, Callback on_second_start) {
  return acquire_in(instance_folder(), identifier, start, std::move(on_second_start));
}

Result<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire_in(
    const fs::path& folder, const std::string& identifier, const SecondStart& start, Callback on_second_start) {
  HX_TRY_STATUS(check_private_folder(folder));
  const fs::path lock_path = folder / (identifier + ".lock");
  const fs::path sock_path = folder / (identifier + ".sock");
  auto addr = HX_TRY(socket_address(sock_path));

  int lock_fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(fmt::format("Cannot open the instance lock {}: {}", lock_path.string(), os_error()));

  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->impl_ = std::make_unique<Impl>();
    Impl& impl = *self->impl_;
    impl.lock_fd = lock_fd;
    impl.callback = std::move(on_second_start);
    ::unlink(sock_path.c_str());
    impl.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl.listen_fd < 0) return fail(fmt::format("Cannot create the instance socket: {}", os_error()));
    mode_t old = ::umask(0177);
    int b = ::bind(impl.listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (b != 0 || ::listen(impl.listen_fd, 8) != 0)
      return fail(fmt::format("Cannot listen on the instance socket {}: {}", sock_path.string(), os_error()));
    if (::pipe2(impl.stop_pipe, O_CLOEXEC) != 0) return fail(fmt::format("Cannot create a pipe: {}", os_error()));
    impl.listener = std::thread([&impl] { impl.serve(); });
    return std::pair{Role::Primary, std::move(self)};
  }
  ::close(lock_fd);

  // Another instance holds the lock. Its socket may not be bound yet when it
  // has only just started, so connecting is retried for a short while.
  json::Json msg;
  msg["args"] = start.args;
  msg["cwd"] = start.cwd;
  const std::string text = json::dump(msg);
  std::string last_error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("Cannot create a socket: {}", os_error()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // The arguments (deep links with login codes among them) go only to a
      // process of this user.
      if (auto uid = peer_uid(fd); !uid || *uid != ::geteuid()) {
        ::close(fd);
        return fail("The instance socket belongs to another user");
      }
      bool sent = write_all(fd, text) && ::shutdown(fd, SHUT_WR) == 0;
      auto reply = sent ? read_all(fd, 16, 5000) : std::nullopt;
      ::close(fd);
      if (reply && *reply == "ok") return std::pair{Role::Forwarded, std::unique_ptr<SingleInstance>()};
      return fail("The running instance did not take the arguments");
    }
    last_error = os_error();
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(fmt::format("Cannot reach the running instance: {}", last_error));
}

SecondStart current_start(int argc, char** argv) {
  SecondStart s;
  for (int i = 0; i < argc; ++i) s.args.emplace_back(argv[i]);
  std::error_code ec;
  s.cwd = fs::current_path(ec).string();
  return s;
}

}  // namespace hx::shell
