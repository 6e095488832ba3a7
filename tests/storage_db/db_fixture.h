/*
 * Helpers shared by the database tests: StatementLog records what SQLite runs on a pool's
 * connections, and the free functions read the schema and the recorded migration versions back as
 * plain lists that tests compare with ==. The log is filled from a trace callback, so its mutex
 * covers both the recording and the reading.
 */
#pragma once
// Shared helpers of the database tests: statement capture and schema dumps.

#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/log.h"
#include "storage/database.h"

namespace hx::storage::testing {

// Records the text of every statement the pool's connections run.
struct StatementLog {
  std::mutex mutex;
  std::vector<std::string> statements;

  PoolOptions options(unsigned max = 4) {
    PoolOptions o;
    o.max_connections = max;
    // The trace keeps a raw pointer to this log, so the log must stay at its address and outlive
    // the connections opened with these options.
    o.on_connect = [this](sqlite3* db) {
      sqlite3_trace_v2(
          db, SQLITE_TRACE_STMT,
          [](unsigned, void* ctx, void*, void* x) -> int {
            auto* self = static_cast<StatementLog*>(ctx);
            std::lock_guard lock(self->mutex);
            // For SQLITE_TRACE_STMT, x is the statement's unexpanded text: bound parameters show
            // as ?.
            self->statements.emplace_back(static_cast<const char*>(x));
            return 0;
          },
          this);
    };
    return o;
  }
  // Statements that change the schema (CREATE, ALTER, DROP).
  std::vector<std::string> schema_statements() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : statements) {
      if (s.starts_with("CREATE") || s.starts_with("ALTER") || s.starts_with("DROP")) out.push_back(s);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    statements.clear();
  }
};

// "type name: sql" for every schema object, sorted by name.
inline std::vector<std::string> schema_dump(const Database& db) {
  std::vector<std::string> out;
  // Automatic indexes have a NULL sql, hence the coalesce. The fixed order makes dumps comparable
  // whatever order the objects were created in.
  auto rows = db.query("SELECT type, name, coalesce(sql, '') AS sql FROM sqlite_master ORDER BY type, name");
  if (!rows) return {rows.error().text};
  for (const auto& r : *rows) out.push_back(**r.text("type") + " " + **r.text("name") + ": " + **r.text("sql"));
  return out;
}

inline std::vector<std::string> index_names(const Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto rows = db.query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL "
      "ORDER BY name",
      {sql::text(table)});
  for (const auto& r : *rows) out.push_back(**r.text("name"));
  return out;
}

inline std::vector<std::int64_t> versions(const Database& db) {
  std::vector<std::int64_t> out;
  auto rows = db.query("SELECT version FROM local_schema_migrations ORDER BY version");
  // -1 marks a failed query, such as a missing table, apart from an empty one.
  if (!rows) return {-1};
  for (const auto& r : *rows) out.push_back(**r.i64("version"));
  return out;
}

}  // namespace hx::storage::testing
