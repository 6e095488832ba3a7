/*
 * Opens the database behind RepoDb, logs the SQL its connections run, and inserts rows for tests.
 * Each new connection gets a trace callback that passes statement texts to the shared
 * StatementLog. Opening runs set-up statements through the same callback, so the constructor
 * empties the log before a test starts.
 */
#include "repo_test_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace hx::storage::test_db {

namespace {

// SQLite calls this as a statement starts, with `x` pointing to its SQL text. The control check
// needs an exact match, so a plain `BEGIN` would be logged. add() takes a std::string, so the log
// keeps its own copy of the text.
int on_trace(unsigned type, void* context, void*, void* x) {
  if (type == SQLITE_TRACE_STMT) {
    const char* sql = static_cast<const char*>(x);
    // Trigger subprograms are reported with a leading "--"; they are no
    // statements of ours. Transaction control is not counted as work either.
    const std::string_view text = sql ? std::string_view(sql) : std::string_view();
    const bool control = text == "BEGIN IMMEDIATE" || text == "COMMIT" || text == "ROLLBACK";
    if (sql && text.substr(0, 2) != "--" && !control) static_cast<StatementLog*>(context)->add(sql);
  }
  return 0;
}

Database open_traced(const std::filesystem::path& path, const std::shared_ptr<StatementLog>& log) {
  PoolOptions options;
  options.max_connections = 4;
  // SQLite gets a bare pointer to the log; the captured shared_ptr keeps the log alive as long as
  // this callback exists.
  options.on_connect = [log](sqlite3* raw) { sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, on_trace, log.get()); };
  // The program's own opening: schema synchronisation and every migration.
  auto db = open_database(path, std::move(options));
  if (!db) {
    ADD_FAILURE() << db.error().text;
    // ADD_FAILURE doesn't stop the run and there is no Database to return, so the whole test
    // process ends here.
    std::abort();
  }
  return std::move(*db);
}

}  // namespace

void StatementLog::add(std::string sql) {
  std::lock_guard lock(mutex_);
  statements_.push_back(std::move(sql));
}
void StatementLog::clear() {
  std::lock_guard lock(mutex_);
  statements_.clear();
}
// Returns a copy made under the lock, so later statements don't change what the caller holds.
std::vector<std::string> StatementLog::statements() const {
  std::lock_guard lock(mutex_);
  return statements_;
}

// Members are built in declaration order: the fake home, folder and log must exist before `db` is
// opened, and the log must outlive it.
RepoDb::RepoDb() : db(open_traced(dir / "trovel.sqlite3", log)) { log->clear(); }

// `owner_id` goes into `trovel_owner_id`; the `owner_id` column gets a fixed text. `updated_at`
// also serves as the creation time. A failed ASSERT_TRUE leaves only this helper, and the calling
// test goes on.
void RepoDb::add_project(const std::string& id, const std::string& name, const std::string& type,
                         const std::optional<std::string>& owner_id, const std::string& updated_at) {
  auto r = db.execute(
      "INSERT INTO local_projects (id, owner_id, name, description, project_type, payload_json, created_at, "
      "updated_at, trovel_owner_id) VALUES (?, 'halvex-local-workspace-v1', ?, NULL, ?, '{}', ?, ?, ?)",
      {sql::text(id), sql::text(name), sql::text(type), sql::text(updated_at), sql::text(updated_at),
       sql::opt_text(owner_id)});
  ASSERT_TRUE(r) << r.error().text;
}

void RepoDb::add_owner(const std::string& id, const std::string& name) {
  auto r = db.execute(
      "INSERT INTO trovel_owners (id, name, avatar_url, notes, created_at, updated_at) "
      "VALUES (?, ?, NULL, '', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
      {sql::text(id), sql::text(name)});
  ASSERT_TRUE(r) << r.error().text;
}

// `updated_at` is bound twice, so a row's creation and update times are equal.
void RepoDb::add_publish(const std::string& id, const std::string& export_id, const std::string& platform,
                         const std::string& status, const std::string& updated_at) {
  auto r = db.execute(
      "INSERT INTO trovel_export_publishes (id, export_id, platform, status, job_id, external_id, watch_url, "
      "error_message, published_at, created_at, updated_at) VALUES (?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL, ?, ?)",
      {sql::text(id), sql::text(export_id), sql::text(platform), sql::text(status), sql::text(updated_at),
       sql::text(updated_at)});
  ASSERT_TRUE(r) << r.error().text;
}

}  // namespace hx::storage::test_db
