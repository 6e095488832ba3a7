#include "mcp/console/console_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "core/log.h"
#include "core/utf8.h"
#include "mcp/notice_sender.h"
#include "mcp/server.h"
#include "platform/known_folders.h"
#include "storage/database.h"

namespace hx::mcp {
namespace fs = std::filesystem;

fs::path default_database_path() {
  auto base = platform::app_data_dir();
  fs::path root = base ? *base : fs::path(".");
  return root / storage::kAppIdentifier / storage::kDatabaseFileName;
}

fs::path choose_database_path(const std::optional<std::string>& env_value) {
  if (env_value && !env_value->empty() && utf8::valid(*env_value)) return fs::path(*env_value);
  return default_database_path();
}

Status console_server_main(LineReader& in, LineWriter& out) {
  const char* env = std::getenv("HALVEX_DB_PATH");
  const fs::path path = choose_database_path(env ? std::optional<std::string>(env) : std::nullopt);
  auto db = storage::init_database_at(path);
  if (!db) return fail(std::move(db.error()));
  // Without the desktop program's app handle, a changed export is announced
  // by posting the notice to the desktop program's loopback port.
  McpServer server(std::move(*db),
                   [](const trovel::TrovelExportsChangedEvent& event) { post_exports_changed_in_background(event); });
  return serve_line_session(server.router(), in, out);
}

int run_console_server() {
  // Standard output carries protocol only, and nothing is logged.
  log::disable();
  // A client that closes its end makes writes fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  FdLineReader in(STDIN_FILENO);
  FdLineWriter out(STDOUT_FILENO);
  Status served = console_server_main(in, out);
  if (served) return 0;
  std::string report = "Error: " + served.error().text + "\n";
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  return 1;
}

}  // namespace hx::mcp
