/*
 * Lets the page announce its session and write to the native log. Both commands are sync and
 * answer null; only the announcement needs the job registry, so page log lines get through without
 * one.
 */
#include "commands/frontend.h"

#include <optional>
#include <string>

#include "core/log.h"
#include "video/jobs/registry.h"

namespace hx::commands {

namespace {
constexpr std::string_view kTarget = "app_lib::commands::frontend";

Reply frontend_ready(const Call& call) {
  auto session_id = HX_TRY(call.args().req<std::string>("sessionId"));
  auto jobs = HX_TRY(call.jobs());
  // Logged before the check, so refused identifiers show up too.
  log::info(kTarget, "frontend_ready received; session_id={}", session_id);
  // Must come before the activation, so a malformed identifier leaves the active session as it
  // was.
  if (!video::is_valid_native_job_identifier(session_id)) return fail("Invalid frontend session id");
  video::activate_frontend_session(*jobs, session_id);
  return Answer{};
}

Reply frontend_startup_log(const Call& call) {
  auto level = HX_TRY(call.args().req<std::string>("level"));
  auto message = HX_TRY(call.args().req<std::string>("message"));
  auto details = HX_TRY(call.args().opt<std::string>("details"));
  // Message "boot" with details "timeout" gives "boot: timeout".
  std::string line = details ? message + ": " + *details : message;
  if (level == "error") {
    log::error(kTarget, "{}", line);
  } else if (level == "warn") {
    log::warn(kTarget, "{}", line);
  } else {
    // Any other level, including "Error" with a capital, is logged as info rather than refused.
    log::info(kTarget, "{}", line);
  }
  return Answer{};
}
}  // namespace

void register_frontend_commands(CommandTable& table) {
  table.add_sync("frontend_ready", frontend_ready);
  table.add_sync("frontend_startup_log", frontend_startup_log);
}

}  // namespace hx::commands
