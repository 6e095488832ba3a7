// Versions 1, 2, 4, 8, 9 and 10: fixed SQL texts.

#include "storage/migrator/migrations.h"

namespace hx::storage {

// Versions 4 and 8 both run this text. A table that already exists keeps its columns, so editing
// the text does not alter existing databases. export_id has no REFERENCES clause, so SQLite does
// not check that the export exists.
const char* const kCreateExportPublishesSql =
    "CREATE TABLE IF NOT EXISTS trovel_export_publishes (\n"
    "            id TEXT PRIMARY KEY NOT NULL,\n"
    "            export_id TEXT NOT NULL,\n"
    "            platform TEXT NOT NULL,\n"
    "            status TEXT NOT NULL,\n"
    "            job_id TEXT,\n"
    "            external_id TEXT,\n"
    "            watch_url TEXT,\n"
    "            error_message TEXT,\n"
    "            published_at TEXT,\n"
    "            created_at TEXT NOT NULL,\n"
    "            updated_at TEXT NOT NULL\n"
    "        )";

// notes refuses NULL but has a default, so an insert may leave it out; name has none and must be
// given.
const char* const kCreateOwnersSql =
    "CREATE TABLE IF NOT EXISTS trovel_owners (\n"
    "            id TEXT PRIMARY KEY NOT NULL,\n"
    "            name TEXT NOT NULL,\n"
    "            avatar_url TEXT,\n"
    "            notes TEXT NOT NULL DEFAULT '',\n"
    "            created_at TEXT NOT NULL,\n"
    "            updated_at TEXT NOT NULL\n"
    "        )";

// The limit of one channel per owner and platform is not in this text; it comes from the unique
// index that version 9 adds.
const char* const kCreateOwnerChannelsSql =
    "CREATE TABLE IF NOT EXISTS trovel_owner_channels (\n"
    "            id TEXT PRIMARY KEY NOT NULL,\n"
    "            owner_id TEXT NOT NULL,\n"
    "            platform TEXT NOT NULL,\n"
    "            external_id TEXT NOT NULL,\n"
    "            display_name TEXT NOT NULL,\n"
    "            created_at TEXT NOT NULL,\n"
    "            updated_at TEXT NOT NULL\n"
    "        )";

namespace {

// Stops at the first failing statement and returns its error; the statements before it stay in
// effect. List a table before its indexes.
Status run_all(const Database& db, std::initializer_list<const char*> statements) {
  for (const char* s : statements) HX_TRY_STATUS(db.exec(s));
  return ok();
}

Status publishes_table_and_index(const Database& db) {
  return run_all(db, {kCreateExportPublishesSql,
                      "CREATE INDEX IF NOT EXISTS idx_trovel_export_publishes_export_id ON "
                      "trovel_export_publishes(export_id)"});
}

}  // namespace

// local_projects and local_records must already exist: IF NOT EXISTS covers the index name only,
// and SQLite rejects an index on a missing table.
Status M001Initial::up(const Database& db) const {
  return run_all(
      db, {"CREATE INDEX IF NOT EXISTS idx_local_projects_owner_updated ON local_projects(owner_id, updated_at DESC)",
           "CREATE INDEX IF NOT EXISTS idx_local_projects_owner_type ON local_projects(owner_id, project_type)",
           "CREATE INDEX IF NOT EXISTS idx_local_records_project_namespace ON local_records(project_id, namespace)"});
}

// The WHERE clause keeps a repeated run from rewriting rows already moved. The literal must stay
// equal to kSharedWorkspaceOwnerId, since the SQL does not use the constant.
Status M002SharedWorkspace::up(const Database& db) const {
  return run_all(db, {"UPDATE local_projects SET owner_id = 'halvex-local-workspace-v1' WHERE owner_id <> "
                      "'halvex-local-workspace-v1'"});
}

Status M004TrovelExportPublishes::up(const Database& db) const { return publishes_table_and_index(db); }

Status M008RepairTrovelExportPublishes::up(const Database& db) const { return publishes_table_and_index(db); }

// With the unique index, an owner can have a channel on each of two platforms, but a second row
// for the same platform is refused. If an existing table already holds such a pair, creating the
// index fails and so does the migration.
Status M009TrovelOwners::up(const Database& db) const {
  return run_all(db,
                 {kCreateOwnersSql, kCreateOwnerChannelsSql,
                  "CREATE INDEX IF NOT EXISTS idx_trovel_owner_channels_owner_id ON trovel_owner_channels(owner_id)",
                  "CREATE UNIQUE INDEX IF NOT EXISTS idx_trovel_owner_channels_owner_platform ON "
                  "trovel_owner_channels(owner_id, platform)"});
}

// SQLite has no IF NOT EXISTS for ADD COLUMN and reports an error for a duplicate column, so the
// probe is what makes a second run harmless. The new column is nullable, and existing rows read
// NULL from it.
Status M010TrovelExportRenderSignature::up(const Database& db) const {
  auto probe =
      HX_TRY(db.query_one("SELECT name FROM pragma_table_info('trovel_exports') WHERE name = 'render_signature'"));
  if (!probe) HX_TRY_STATUS(db.exec("ALTER TABLE trovel_exports ADD COLUMN render_signature TEXT"));
  // This must follow the ALTER, because the index names the new column.
  return db.exec(
      "CREATE INDEX IF NOT EXISTS idx_trovel_exports_render_signature ON trovel_exports(project_id, format_id, "
      "render_signature)");
}

}  // namespace hx::storage
