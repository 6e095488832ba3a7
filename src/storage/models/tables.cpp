/*
 * Turns the column descriptors of the row models into table definitions and writes the SQL that
 * creates or extends those tables. table_registry builds the definitions once; the statement
 * functions then work on whichever definition they are given, quoting its identifiers and deriving
 * its keys from the flags on the columns. Key and index order follow column order, so reordering a
 * column list also changes the SQL.
 */
#include "storage/models/tables.h"

#include "storage/models/column_ops.h"
#include "storage/models/entities.h"

namespace hx::storage {

// Both integer widths map to "integer" because SQLite accepts AUTOINCREMENT only on an INTEGER
// PRIMARY KEY column.
std::string_view type_word(ColumnType type) {
  switch (type) {
    case ColumnType::Text: return "text";
    case ColumnType::Int32:
    case ColumnType::Int64: return "integer";
    case ColumnType::Double: return "double";
  }
  return "text";
}

// A table with no key column yields an empty list, and a composite key keeps the column order.
std::vector<std::string> TableDef::primary_key() const {
  std::vector<std::string> key;
  for (const auto& c : columns) {
    if (c.primary_key) key.push_back(c.name);
  }
  return key;
}

std::vector<IndexDef> TableDef::indexes() const {
  std::vector<IndexDef> out;
  for (const auto& c : columns) {
    // An indexed owner_id in trovel_owners would give "idx-trovel_owners-owner_id". The name is
    // built from table and column, so renaming either one yields a different index.
    if (c.indexed) out.push_back(IndexDef{"idx-" + name + "-" + c.name, {c.name}, false});
  }
  out.insert(out.end(), extra_indexes.begin(), extra_indexes.end());
  return out;
}

namespace {

template <class M, std::size_t N>
TableDef table_of(std::string_view name, const std::array<ColumnDescriptor<M>, N>& descriptors) {
  return TableDef{.name = std::string(name), .columns = column_defs(descriptors)};
}

std::vector<TableDef> build_registry() {
  std::vector<TableDef> r;
  r.push_back(table_of(kTrovelExportsTable, kTrovelExportColumnDescriptors));
  r.push_back(table_of(kTrovelExportPublishesTable, kTrovelExportPublishColumnDescriptors));
  r.push_back(table_of(kTrovelOwnersTable, kTrovelOwnerColumnDescriptors));

  TableDef channels = table_of(kTrovelOwnerChannelsTable, kTrovelOwnerChannelColumnDescriptors);
  channels.extra_indexes = {IndexDef{std::string(kOwnerPlatformIndex), {"owner_id", "platform"}, true}};
  r.push_back(std::move(channels));

  // Has to be pushed before local_records, whose foreign key refers to it.
  r.push_back(table_of(kLocalProjectsTable, kLocalProjectColumnDescriptors));

  TableDef records = table_of(kLocalRecordsTable, kLocalRecordColumnDescriptors);
  // SQLite carries out the cascades only on connections that have foreign key enforcement switched
  // on.
  records.foreign_keys = {
      ForeignKeyDef{{"project_id"}, std::string(kLocalProjectsTable), {"id"}, "CASCADE", "CASCADE"}};
  r.push_back(std::move(records));

  r.push_back(table_of(kSchemaMigrationsTable, kSchemaMigrationColumnDescriptors));
  return r;
}

// Identifiers between double quotes (inner quotes doubled).
std::string quote_ident(std::string_view name);

std::string joined_idents(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote_ident(names[i]);
  }
  return out;
}

}  // namespace

const std::vector<TableDef>& table_registry() {
  // Built on the first call and shared afterwards; the language makes this initialisation run once
  // even with several threads.
  static const std::vector<TableDef> registry = build_registry();
  return registry;
}

namespace {

// The name a"b becomes "a""b", so a quote inside a name cannot end the identifier early.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Texts between single quotes (inner quotes doubled).
std::string quote_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string column_definition(const ColumnDef& c) {
  std::string out = quote_ident(c.name);
  out += ' ';
  out += type_word(c.type);
  if (!c.nullable) out += " NOT NULL";
  if (c.default_text) out += " DEFAULT " + quote_text(*c.default_text);
  // The key word goes on the column only for a single-column key; the caller
  // knows the table, so a composite key is marked by the table (see below).
  return out;
}

// The order of the words matters: SQLite takes AUTOINCREMENT only straight after PRIMARY KEY. A
// sole Int32 key named version with auto_increment set comes out as "version" integer NOT NULL
// PRIMARY KEY AUTOINCREMENT.
std::string column_definition_in(const TableDef& t, const ColumnDef& c) {
  std::string out = column_definition(c);
  if (c.primary_key && t.primary_key().size() == 1) out += " PRIMARY KEY";
  if (c.auto_increment) out += " AUTOINCREMENT";
  if (c.unique) out += " UNIQUE";
  return out;
}
}  // namespace

std::string create_table_sql(const TableDef& t) {
  std::string out = "CREATE TABLE " + quote_ident(t.name) + " ( ";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i) out += ", ";
    out += column_definition_in(t, t.columns[i]);
  }
  const auto key = t.primary_key();
  // SQLite allows one PRIMARY KEY clause per table, so a key of two or more columns goes here and
  // column_definition_in leaves the word off each of them.
  if (key.size() > 1) {
    out += ", CONSTRAINT " + quote_ident("pk-" + t.name) + " PRIMARY KEY (" + joined_idents(key) + ")";
  }
  for (const auto& fk : t.foreign_keys) {
    out += ", FOREIGN KEY (" + joined_idents(fk.from) + ") REFERENCES " + quote_ident(fk.table) + " (" +
           joined_idents(fk.to) + ") ON DELETE " + fk.on_delete + " ON UPDATE " + fk.on_update;
  }
  out += " )";
  return out;
}

// IF NOT EXISTS compares names alone: an index of the same name over other columns stays as it is
// and must be dropped first.
std::string create_index_sql(const TableDef& t, const IndexDef& index) {
  return std::string(index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") +
         quote_ident(index.name) + " ON " + quote_ident(t.name) + " (" + joined_idents(index.columns) + ")";
}

// SQLite refuses to add a PRIMARY KEY or UNIQUE column this way, and a NOT NULL column needs a
// default.
std::string add_column_sql(const TableDef& t, const ColumnDef& c) {
  return "ALTER TABLE " + quote_ident(t.name) + " ADD COLUMN " + column_definition_in(t, c);
}

// Without IF EXISTS, dropping an index that is not there is an error.
std::string drop_index_sql(std::string_view index_name) { return "DROP INDEX " + quote_ident(index_name); }

}  // namespace hx::storage
