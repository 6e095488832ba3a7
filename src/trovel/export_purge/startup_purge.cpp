/*
 * Clears out stale exports at start-up in two background tasks that do not depend on each other:
 * one deletes leftover partial files, the other removes database rows. purge_exports_on_startup
 * queues both and returns; run_startup_export_purge does the row work in two passes, each logging
 * its own result.
 */
#include "trovel/export_purge/startup_purge.h"

#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "storage/export_purge.h"
#include "trovel/data/files.h"
#include "trovel/export_purge/project_folder_probe.h"

namespace hx::trovel {

void run_startup_export_purge(const storage::Database& db) {
  ProjectFolderProbe probe;
  if (auto missing = storage::purge_missing_exports(db, probe, std::nullopt); !missing) {
    log::warn(kStartupPurgeLogTarget, "Failed to purge missing trovel exports: {}", missing.error().text);
  } else if (*missing > 0) {
    log::info(kStartupPurgeLogTarget, "Purged {} trovel exports missing on disk", *missing);
  }

  if (auto orphaned = storage::purge_orphaned_exports(db); !orphaned) {
    log::warn(kStartupPurgeLogTarget, "Failed to purge orphaned trovel exports: {}", orphaned.error().text);
  } else if (*orphaned > 0) {
    log::info(kStartupPurgeLogTarget, "Purged {} orphaned trovel exports", *orphaned);
  }
}

namespace {

// Removes the partial export files (renders that never finished) last
// changed before `started`, logging
//   [app_lib::app::bootstrap][INFO] Removed 1 unfinished trovel export files
void remove_partial_exports_of_earlier_runs(std::filesystem::file_time_type started) {
  if (const auto removed = remove_stale_partial_exports(started); removed > 0)
    log::info(kStartupPurgeLogTarget, "Removed {} unfinished trovel export files", removed);
}

}  // namespace

void purge_exports_on_startup(std::shared_ptr<storage::Database> db) {
  // Partial files of this run's renders are newer than this.
  const auto started = std::filesystem::file_time_type::clock::now();
  // `started` is taken before the task is queued: read inside the task, it could be later than a
  // render begun meanwhile, whose partial file would then count as stale.
  Runtime::global().spawn_blocking([started] { remove_partial_exports_of_earlier_runs(started); });
  // Only the row purge needs the database, so partial files are dealt with even without one.
  if (!db) return;
  // The task holds its own reference, which keeps the database object alive until the purge ends.
  Runtime::global().spawn_blocking([db = std::move(db)] { run_startup_export_purge(*db); });
}

}  // namespace hx::trovel
