#pragma once
// Numbered migrations and their bookkeeping table local_schema_migrations.
//
// A migration counts as applied when its version is not above the highest
// recorded version. run_migrations reads that version once, then runs, in
// list order, each migration above it and records it (INSERT OR IGNORE, so a
// version the other program recorded meanwhile changes nothing). The first
// failure is returned unchanged; a failed migration is not recorded and runs
// again at the next opening, so every migration is repeatable without effect.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"

namespace hx::storage {

class SchemaMigration {
 public:
  virtual ~SchemaMigration() = default;
  virtual std::int32_t version() const = 0;
  virtual Status up(const Database& db) const = 0;
};

// The migrations in running order: versions 1, 2, 3, 4, 5, 8, 9, 10.
std::vector<std::unique_ptr<SchemaMigration>> migration_list();

Status run_migrations(const Database& db);
// The highest recorded version, 0 when there is none or no bookkeeping table.
Result<std::int32_t> current_schema_version(const Database& db);
Result<bool> table_exists(const Database& db, std::string_view table);
Status record_migration(const Database& db, std::int32_t version);

}  // namespace hx::storage
