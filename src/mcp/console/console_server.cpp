#include "mcp/console/console_server.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "core/log.h"
#include "core/utf8.h"
#include "mcp/http/port.h"
#include "mcp/notice_sender.h"
#include "mcp/server.h"
#include "platform/known_folders.h"
#include "storage/database.h"

namespace hx::mcp {
namespace fs = std::filesystem;

namespace {

// Notices still on their way to the desktop program. The session does not
// wait for them, but the process waits for them (each is bounded by the
// sender's timeouts) before it exits, so a patch sent right before the client
// closes its side still reaches a running desktop program.
class PendingNotices {
 public:
  void post(trovel::TrovelExportsChangedEvent event) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    try {
      std::thread([this, event = std::move(event)] {
        send_exports_changed_notice(exports_changed_notice_url(mcp_http_port()), event);
        done();
      }).detach();
    } catch (const std::system_error&) {
      done();  // no thread: the notice is dropped
    }
  }

  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [&] { return pending_ == 0; });
  }

 private:
  void done() {
    std::lock_guard lock(mutex_);
    --pending_;
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  int pending_ = 0;
};

PendingNotices& pending_notices() {
  static auto* notices = new PendingNotices();
  return *notices;
}

// "<application data>/com.halvex.app/trovel.sqlite3"; the base is "." when
// the application data folder cannot be found.
fs::path default_database_path() {
  auto base = platform::app_data_dir();
  fs::path root = base ? *base : fs::path(".");
  return root / storage::kAppIdentifier / storage::kDatabaseFileName;
}

// The database path for an environment value of HALVEX_DB_PATH: the value as
// it is when it is set, not empty and valid UTF-8; otherwise the default.
// (An empty path would make SQLite open a throw-away database, and every
// write would be lost while reporting success.)
fs::path choose_database_path(const std::optional<std::string>& env_value) {
  if (env_value && !env_value->empty() && utf8::valid(*env_value)) return fs::path(*env_value);
  return default_database_path();
}

// Chooses the path, opens and migrates the database, serves one session on
// the given line streams.
Status console_server_main(LineReader& in, LineWriter& out) {
  const char* env = std::getenv("HALVEX_DB_PATH");
  const fs::path path = choose_database_path(env ? std::optional<std::string>(env) : std::nullopt);
  auto db = HX_TRY(storage::init_database_at(path));
  // Without the desktop program's app handle, a changed export is announced
  // by posting the notice to the desktop program's loopback port.
  McpServer server(std::move(db),
                   [](const trovel::TrovelExportsChangedEvent& event) { pending_notices().post(event); });
  return serve_line_session(server.router(), in, out);
}

}  // namespace

int run_console_server() {
  // Standard output carries protocol only, and nothing is logged.
  log::disable();
  // A client that closes its end makes writes fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  FdLineReader in(STDIN_FILENO);
  FdLineWriter out(STDOUT_FILENO);
  Status served = console_server_main(in, out);
  pending_notices().wait(kNoticeConnectTimeout + kNoticeTotalTimeout);
  if (served) return 0;
  std::string report = "Error: " + served.error().text + "\n";
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  return 1;
}

}  // namespace hx::mcp
