#pragma once
// The start-up purge: once per start, right after the database is open, a
// background task removes the export rows whose file was deleted by hand
// and then those whose project is gone, and logs what it did:
//
//   [app_lib::app::bootstrap][INFO] Purged 2 trovel exports missing on disk
//   [app_lib::app::bootstrap][WARN] Failed to purge missing trovel exports: <error>
//   [app_lib::app::bootstrap][INFO] Purged 1 orphaned trovel exports
//   [app_lib::app::bootstrap][WARN] Failed to purge orphaned trovel exports: <error>
//
// A purge that removes nothing writes no line; a failure of the first does
// not stop the second. Nothing is retried and the page is not told.

#include <filesystem>
#include <memory>
#include <string_view>

#include "storage/database.h"

namespace hx::trovel {

inline constexpr std::string_view kStartupPurgeLogTarget = "app_lib::app::bootstrap";

// Both purges, one after the other, on the calling thread (blocking).
void run_startup_export_purge(const storage::Database& db);

// Starts `remove_partial_exports_of_earlier_runs` (from now) and
// `run_startup_export_purge` on the runtime's blocking pool and returns at
// once; nobody waits for them.
void purge_exports_on_startup(std::shared_ptr<storage::Database> db);

}  // namespace hx::trovel
