#pragma once
// Table local_schema_migrations: one row per recorded migration.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kSchemaMigrationsTable = "local_schema_migrations";

struct SchemaMigrationModel {
  std::int32_t version = 0;
  std::string applied_at;

  bool operator==(const SchemaMigrationModel&) const = default;
};

inline constexpr std::array<std::string_view, 2> kSchemaMigrationColumns = {"version", "applied_at"};

Result<SchemaMigrationModel> schema_migration_model_from_row(const sql::Row& row, std::string_view prefix = "");

}  // namespace hx::storage
