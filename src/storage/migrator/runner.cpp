/*
 * Brings a database up to the newest schema version and keeps the record of what has run.
 * run_migrations gets its starting point from current_schema_version, walks migration_list, and
 * follows each successful up with record_migration. The bookkeeping table is the only state
 * carried from one run to the next.
 */
#include "storage/migrator/runner.h"

#include <algorithm>

#include "core/time.h"
#include "storage/migrator/migrations.h"
#include "storage/models/schema_migration.h"

namespace hx::storage {

// Versions must rise along the list, and a new one must exceed the last, because a single highest
// number decides what is skipped.
std::vector<std::unique_ptr<SchemaMigration>> migration_list() {
  std::vector<std::unique_ptr<SchemaMigration>> list;
  list.push_back(std::make_unique<M001Initial>());
  list.push_back(std::make_unique<M002SharedWorkspace>());
  list.push_back(std::make_unique<M003TrovelExports>());
  list.push_back(std::make_unique<M004TrovelExportPublishes>());
  list.push_back(std::make_unique<M005TrovelExportsManifestSync>());
  list.push_back(std::make_unique<M008RepairTrovelExportPublishes>());
  list.push_back(std::make_unique<M009TrovelOwners>());
  list.push_back(std::make_unique<M010TrovelExportRenderSignature>());
  return list;
}

Result<bool> table_exists(const Database& db, std::string_view table) {
  auto row = HX_TRY(db.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                                 {sql::text(std::string(table))}));
  return row.has_value();
}

Result<std::int32_t> current_schema_version(const Database& db) {
  // Without this check the query below would fail on a database that has no bookkeeping table.
  if (!HX_TRY(table_exists(db, kSchemaMigrationsTable))) return 0;
  auto rows = HX_TRY(db.query("SELECT version, applied_at FROM local_schema_migrations"));
  std::int32_t highest = 0;
  for (const auto& row : rows) {
    const auto m = HX_TRY(schema_migration_model_from_row(row));
    highest = std::max(highest, m.version);
  }
  return highest;
}

// The insert does not create the table, so local_schema_migrations must exist by the time the
// first migration finishes.
Status record_migration(const Database& db, std::int32_t version) {
  HX_TRY(db.execute("INSERT OR IGNORE INTO local_schema_migrations(version, applied_at) VALUES (?, ?)",
                    {sql::integer(version), sql::text(time::now_rfc3339())}));
  return ok();
}

Status run_migrations(const Database& db) {
  const std::int32_t current = HX_TRY(current_schema_version(db));
  for (const auto& migration : migration_list()) {
    // A database at 5 skips five entries and runs 8, 9 and 10.
    if (migration->version() <= current) continue;
    HX_TRY_STATUS(migration->up(db));
    HX_TRY_STATUS(record_migration(db, migration->version()));
  }
  return ok();
}

}  // namespace hx::storage
