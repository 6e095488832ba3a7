#pragma once
// A database file in a temporary folder, opened and migrated as the programs
// open theirs (under a fake home, so the legacy imports look only there), and
// a record of every statement its connections run (sqlite3_trace_v2).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/database.h"
#include "support/test_support.h"

namespace hx::storage::test_db {

// Statements started on the traced connections, by their SQL text (without
// BEGIN IMMEDIATE, COMMIT and ROLLBACK).
class StatementLog {
 public:
  void add(std::string sql);
  void clear();
  std::vector<std::string> statements() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;
};

struct RepoDb {
  RepoDb();
  hx::test::FakeHome home;
  hx::test::TempDir dir;
  std::shared_ptr<StatementLog> log = std::make_shared<StatementLog>();
  Database db;

  // Statements run since the last clear(), without those of set-up.
  std::vector<std::string> statements() const { return log->statements(); }
  void clear() { log->clear(); }

  // Rows for the tests, written straight into the tables.
  void add_project(const std::string& id, const std::string& name, const std::string& type = "trovel",
                   const std::optional<std::string>& owner_id = std::nullopt,
                   const std::string& updated_at = "2026-01-01T00:00:00+00:00");
  void add_owner(const std::string& id, const std::string& name);
  void add_publish(const std::string& id, const std::string& export_id, const std::string& platform,
                   const std::string& status, const std::string& updated_at);
};

}  // namespace hx::storage::test_db
