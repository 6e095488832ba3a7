/*
 * Brings the tables of an opened database up to the declared models without altering or dropping a
 * column. read_schema takes a snapshot of tables, columns and indexes, table_in_step judges from
 * it whether a statement is needed, and sync_table creates missing tables, columns and indexes and
 * drops unique indexes the model no longer has. sync_schema ties them together: it decides on an
 * unlocked snapshot first and takes a transaction with a second snapshot only when something has
 * to change. Column type differences are logged and left as they are.
 */
#include "storage/schema_sync.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <sqlite3.h>

#include "core/ascii.h"
#include "core/log.h"
#include "storage/error.h"
#include "storage/models/tables.h"

namespace hx::storage {

namespace {

constexpr std::string_view kLogTarget = "app_lib::storage::database";

struct ExistingColumn {
  std::string name;
  std::string declared_type;
};

struct ExistingIndex {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

// A snapshot of one table; it is not updated while sync_table runs its statements. `indexes`
// leaves out the one behind a primary key.
struct ExistingTable {
  std::vector<ExistingColumn> columns;
  std::vector<ExistingIndex> indexes;
};

// Reads a NULL as an empty text, which is how an index part that is an expression, having no
// column name, ends up in the column list.
Result<std::string> text_at(const sql::Row& row, std::string_view column) {
  auto v = HX_TRY(row.text(column));
  return v.value_or(std::string());
}

// Reads the tables with their columns and indexes. The table and index names
// are bound into the pragma table functions, so no name is ever pasted into
// SQL text.
Result<std::map<std::string, ExistingTable>> read_schema(sql::Connection& c) {
  std::map<std::string, ExistingTable> tables;
  // sqlite_sequence is SQLite's own table for AUTOINCREMENT counters, not one of the models.
  auto names = HX_TRY(c.query("SELECT name FROM sqlite_master WHERE type = ? AND name <> ?",
                              {sql::text("table"), sql::text("sqlite_sequence")}));
  for (const auto& n : names) {
    const std::string table = HX_TRY(text_at(n, "name"));
    ExistingTable t;
    // table_xinfo also lists generated and hidden columns, which table_info omits; a generated
    // column would otherwise look missing and be added again.
    auto cols = HX_TRY(c.query("SELECT name, type FROM pragma_table_xinfo(?) ORDER BY cid", {sql::text(table)}));
    for (const auto& col : cols) {
      t.columns.push_back(ExistingColumn{HX_TRY(text_at(col, "name")), HX_TRY(text_at(col, "type"))});
    }
    auto idx = HX_TRY(c.query("SELECT name, \"unique\" AS is_unique, origin FROM pragma_index_list(?) ORDER BY seq",
                              {sql::text(table)}));
    for (const auto& i : idx) {
      const std::string origin = HX_TRY(text_at(i, "origin"));
      // Origin "c" is a CREATE INDEX and "u" a UNIQUE constraint. The remaining origin, "pk", must
      // stay out, or sync_table could take a primary key's index for an outdated unique one and
      // try to drop it.
      if (origin != "c" && origin != "u") continue;
      ExistingIndex index;
      index.name = HX_TRY(text_at(i, "name"));
      index.unique = HX_TRY(i.i64("is_unique")).value_or(0) != 0;
      auto parts = HX_TRY(c.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {sql::text(index.name)}));
      for (const auto& p : parts) index.columns.push_back(HX_TRY(text_at(p, "name")));
      t.indexes.push_back(std::move(index));
    }
    tables.emplace(table, std::move(t));
  }
  return tables;
}

// Compares the column lists in order and ignores the index name: (a, b) does not match (b, a), but
// an index over the same columns under another name does.
bool has_index_over(const std::vector<ExistingIndex>& indexes, const std::vector<std::string>& columns) {
  return std::any_of(indexes.begin(), indexes.end(), [&](const ExistingIndex& i) { return i.columns == columns; });
}

// A declared unique index that existing rows break (two channels of one owner
// on one platform, left by an older program) cannot be created; the opening
// goes on without it rather than locking the user out of the file.
Status create_index(sql::Connection& c, const TableDef& table, const IndexDef& index) {
  auto r = c.exec(create_index_sql(table, index));
  // The low byte is the primary result code, so extended codes match too: SQLITE_CONSTRAINT_UNIQUE
  // is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. The code belongs to the connection's latest
  // call, so it has to be read before another statement runs. An index skipped here is still
  // missing at the next sync and is tried again.
  if (!r && index.unique && (sqlite3_errcode(c.raw()) & 0xff) == SQLITE_CONSTRAINT) {
    log::warn(kLogTarget, "schema sync: unique index `{}` on `{}` was not created: {}", index.name, table.name,
              r.error().text);
    return ok();
  }
  return r;
}

// Works through one table in a fixed order: columns, then missing indexes, then outdated unique
// indexes. The first failing statement ends it with that error.
Status sync_table(sql::Connection& c, const TableDef& model, const std::map<std::string, ExistingTable>& schema) {
  auto found = schema.find(model.name);
  if (found == schema.end()) {
    HX_TRY_STATUS(c.exec(create_table_sql(model)));
    for (const auto& index : model.indexes()) HX_TRY_STATUS(create_index(c, model, index));
    return ok();
  }
  const ExistingTable& existing = found->second;

  for (const auto& column : model.columns) {
    auto same = std::find_if(existing.columns.begin(), existing.columns.end(),
                             [&](const ExistingColumn& e) { return e.name == column.name; });
    if (same == existing.columns.end()) {
      HX_TRY_STATUS(c.exec(add_column_sql(model, column)));
      // A column just added has no entry in the snapshot, so `same` must not be dereferenced
      // below.
      continue;
    }
    // SQLite allows a column without a declared type; there is nothing to compare then.
    if (same->declared_type.empty()) continue;
    const std::string have = declared_type_word(same->declared_type);
    const std::string_view want = type_word(column.type);
    if (have != want) {
      log::warn(kLogTarget,
                "schema sync: column `{}`.`{}` is `{}` in the database but the entity defines `{}`; sync is "
                "non-destructive and will not alter it (apply the change with a migration)",
                model.name, column.name, have, want);
    }
  }

  // Comes after the columns because a declared index may cover one that was added just above.
  const auto declared = model.indexes();
  for (const auto& index : declared) {
    if (!has_index_over(existing.indexes, index.columns)) HX_TRY_STATUS(create_index(c, model, index));
  }

  // An extra unique index would go on rejecting rows the model now permits, so it is dropped,
  // while an extra plain index is left alone. A single-column index also counts as wanted when the
  // model marks that column unique, even if no declared index covers it.
  for (const auto& index : existing.indexes) {
    if (!index.unique) continue;
    const bool declared_match =
        std::any_of(declared.begin(), declared.end(), [&](const IndexDef& d) { return d.columns == index.columns; });
    const bool unique_column = index.columns.size() == 1 &&
                               std::any_of(model.columns.begin(), model.columns.end(),
                                           [&](const ColumnDef& m) { return m.unique && m.name == index.columns[0]; });
    if (!declared_match && !unique_column) HX_TRY_STATUS(c.exec(drop_index_sql(index.name)));
  }
  return ok();
}

}  // namespace

// Folds spellings to one word so that they don't raise false warnings: "BIGINT" and "INTEGER" both
// become "integer", "REAL" becomes "double", and other types are only lowercased.
std::string declared_type_word(std::string_view declared) {
  std::string lower = ascii_lower(declared);
  if (lower == "integer" || lower == "bigint") return "integer";
  if (lower == "real" || lower == "double") return "double";
  return lower;
}

namespace {

// Whether the table needs any statement, judged from the schema as read.
bool table_in_step(const TableDef& model, const std::map<std::string, ExistingTable>& schema) {
  auto found = schema.find(model.name);
  if (found == schema.end()) return false;
  const ExistingTable& existing = found->second;
  for (const auto& column : model.columns) {
    if (std::none_of(existing.columns.begin(), existing.columns.end(),
                     [&](const ExistingColumn& e) { return e.name == column.name; })) {
      return false;
    }
  }
  const auto declared = model.indexes();
  for (const auto& index : declared) {
    if (!has_index_over(existing.indexes, index.columns)) return false;
  }
  for (const auto& index : existing.indexes) {
    if (!index.unique) continue;
    if (std::none_of(declared.begin(), declared.end(), [&](const IndexDef& d) { return d.columns == index.columns; }) &&
        !(index.columns.size() == 1 && std::any_of(model.columns.begin(), model.columns.end(), [&](const ColumnDef& m) {
            return m.unique && m.name == index.columns[0];
          }))) {
      return false;
    }
  }
  return true;
}

Status sync_tables(sql::Connection& c, const std::map<std::string, ExistingTable>& schema) {
  for (const auto& table : table_registry()) HX_TRY_STATUS(sync_table(c, table, schema));
  return ok();
}

}  // namespace

Status sync_schema(const Database& db) {
  return db.with_connection([](sql::Connection& c) -> Status {
    auto schema = HX_TRY(read_schema(c));
    const auto& registry = table_registry();
    // Tables in the database that no model declares are not looked at, so they neither force the
    // locked path nor get changed.
    if (std::all_of(registry.begin(), registry.end(), [&](const TableDef& t) { return table_in_step(t, schema); })) {
      // Up to date: only the type warnings remain to be told.
      return sync_tables(c, schema);
    }
    // Changes are made under the write lock, against a fresh reading, so two
    // programs opening one new file together do not both create a table:
    // the second waits for the first and then finds nothing to do.
    return c.transaction([](sql::Connection& locked) -> Status {
      auto fresh = HX_TRY(read_schema(locked));
      return sync_tables(locked, fresh);
    });
  });
}

}  // namespace hx::storage
