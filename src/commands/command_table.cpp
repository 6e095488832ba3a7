// The one list of command groups. A new group adds its registration here.

#include "commands/app_info.h"
#include "commands/credential_commands.h"
#include "commands/frontend.h"
#include "commands/local_db/local_db_commands.h"
#include "commands/local_http_commands.h"
#include "commands/mcp_commands.h"
#include "commands/media_commands.h"
#include "commands/native_jobs.h"
#include "commands/table.h"
#include "commands/transcription_commands.h"
#include "commands/transcription_jobs.h"
#include "commands/trovel/analysis_commands.h"
#include "commands/trovel/data_commands.h"
#include "commands/trovel/direct_file_commands.h"
#include "commands/trovel/export_commands.h"
#include "commands/trovel/export_file_commands.h"
#include "commands/trovel/owner_commands.h"
#include "commands/trovel/render_commands.h"
#include "commands/trovel/segment_commands.h"
#include "commands/trovel/studio_import_commands.h"
#include "commands/trovel/studio_thumbnail_commands.h"
#include "commands/trovel/video_commands.h"
#include "commands/update_commands.h"

namespace hx::commands {

// Builds a new table on each call by passing it through the groups one after another. A
// registration function receives the table and no managed state, so a handler has to take the
// database, the job registry and the like from the call when it runs. The names registered here
// are the ones the page puts in the request path; a call the router does not accept is answered by
// the bridge with 404.
CommandTable command_table() {
  CommandTable table;
  register_app_info_commands(table);
  register_frontend_commands(table);
  register_native_job_commands(table);
  register_trovel_video_commands(table);
  register_trovel_segment_commands(table);
  register_trovel_data_commands(table);
  register_trovel_export_file_commands(table);
  register_trovel_studio_import_commands(table);
  register_trovel_direct_file_commands(table);
  register_trovel_export_commands(table);
  register_local_db_commands(table);
  register_trovel_owner_commands(table);
  register_trovel_studio_thumbnail_commands(table);
  register_trovel_analysis_commands(table);
  register_trovel_render_commands(table);
  // The one group that also takes a configuration; `from_build()` is evaluated anew each time a
  // table is built.
  register_update_commands(table, infra::update::UpdaterConfig::from_build());
  register_mcp_commands(table);
  register_local_http_commands(table);
  register_credential_commands(table);
  register_media_commands(table);
  register_transcription_commands(table);
  register_transcription_job_commands(table);
  // Handed over by value: nothing is kept here between calls.
  return table;
}

}  // namespace hx::commands
