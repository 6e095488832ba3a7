/*
 * Describes the migrations table through one column list, from which the model's members, the
 * descriptors and the column names are generated. The row reader and the table registry both work
 * from those descriptors, so an edit to the list changes the model, the reading and the CREATE
 * TABLE text together.
 */
#pragma once
// Table local_schema_migrations: one row per recorded migration.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/models/column_descriptor.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kSchemaMigrationsTable = "local_schema_migrations";

// The columns in table order (see models/column_descriptor.h); no JSON form.
#define HX_SCHEMA_MIGRATION_COLUMNS(X)                  \
  X(version, std::int32_t, Version, "", kAutoKeyColumn) \
  X(applied_at, std::string, AppliedAt, "", kPlainColumn)

struct SchemaMigrationModel {
  HX_SCHEMA_MIGRATION_COLUMNS(HX_MODEL_MEMBER)

  bool operator==(const SchemaMigrationModel&) const = default;
};

inline constexpr auto kSchemaMigrationColumnDescriptors =
    HX_COLUMN_DESCRIPTORS(SchemaMigrationModel, HX_SCHEMA_MIGRATION_COLUMNS);
inline constexpr auto kSchemaMigrationColumns = column_names_of(kSchemaMigrationColumnDescriptors);

// Gives an error, not a half-filled model, when one of the two columns is absent.
Result<SchemaMigrationModel> schema_migration_model_from_row(const sql::Row& row, std::string_view prefix = "");

}  // namespace hx::storage
