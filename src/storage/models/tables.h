#pragma once
// The table models as the schema synchronisation sees them: columns with
// their types, nullability, defaults and keys, the foreign keys and the
// declared indexes, in the registry order (every table after the tables its
// foreign keys reference).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::storage {

enum class ColumnType { Text, Int32, Int64, Double };

// The SQL type word written for a model type: text, integer or double.
std::string_view type_word(ColumnType type);

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::Text;
  bool nullable = false;
  std::optional<std::string> default_text;  // written as an SQL string literal
  bool primary_key = false;
  bool auto_increment = false;
  bool unique = false;
  bool indexed = false;  // a single-column index "idx-<table>-<column>"
};

struct ForeignKeyDef {
  std::vector<std::string> from;
  std::string table;
  std::vector<std::string> to;
  std::string on_delete;  // CASCADE, RESTRICT, SET NULL, NO ACTION or SET DEFAULT
  std::string on_update;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreign_keys;
  // Indexes over several columns that the model declares besides the
  // single-column ones of indexed columns.
  std::vector<IndexDef> extra_indexes;

  std::vector<std::string> primary_key() const;
  // The single-column indexes in column order, then the extra ones.
  std::vector<IndexDef> indexes() const;
};

// The unique index that keeps one channel per owner and platform.
inline constexpr std::string_view kOwnerPlatformIndex = "idx_trovel_owner_channels_owner_platform";

// The seven table models in registry order: trovel_exports,
// trovel_export_publishes, trovel_owners, trovel_owner_channels,
// local_projects, local_records, local_schema_migrations.
const std::vector<TableDef>& table_registry();

// The statement texts the synchronisation issues.
std::string create_table_sql(const TableDef& table);
std::string create_index_sql(const TableDef& table, const IndexDef& index);
std::string add_column_sql(const TableDef& table, const ColumnDef& column);
std::string drop_index_sql(std::string_view index_name);

}  // namespace hx::storage
