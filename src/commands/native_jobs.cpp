/*
 * Cancels one native job, found by session and job id together, and answers what the registry
 * returns; both ids are read before the registry, so a bad id is reported first.
 */
#include "commands/native_jobs.h"

#include <string>

#include "video/jobs/registry.h"

namespace hx::commands {

namespace {
Reply cancel_trovel_native_job(const Call& call) {
  auto session_id = HX_TRY(call.args().req<std::string>("sessionId"));
  auto job_id = HX_TRY(call.args().req<std::string>("jobId"));
  auto jobs = HX_TRY(call.jobs());
  return json::Json(jobs->cancel_job(session_id, job_id));
}
}  // namespace

void register_native_job_commands(CommandTable& table) {
  table.add_sync("cancel_trovel_native_job", cancel_trovel_native_job);
}

}  // namespace hx::commands
