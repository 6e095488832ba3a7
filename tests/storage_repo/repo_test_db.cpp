#include "repo_test_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace hx::storage::test_db {

namespace {

// The tables as the repositories rely on them (columns, types, keys, the
// records' link to projects).
constexpr const char* kSchema = R"sql(
CREATE TABLE local_projects (
  id TEXT NOT NULL PRIMARY KEY,
  owner_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  project_type TEXT NOT NULL DEFAULT 'trovel',
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  trovel_owner_id TEXT
);
CREATE TABLE local_records (
  namespace TEXT NOT NULL,
  record_key TEXT NOT NULL,
  project_id TEXT,
  payload_json TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (namespace, record_key),
  FOREIGN KEY (project_id) REFERENCES local_projects (id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE trovel_exports (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL,
  clip_index INTEGER NOT NULL,
  format_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  file_size INTEGER NOT NULL,
  clip_start_sec REAL,
  clip_end_sec REAL,
  exported_at TEXT NOT NULL,
  transcript_plain TEXT NOT NULL,
  transcript_timestamped TEXT NOT NULL,
  social_title TEXT NOT NULL,
  social_short_description TEXT NOT NULL,
  social_description TEXT NOT NULL,
  social_description_timestamped TEXT NOT NULL,
  social_hashtags TEXT NOT NULL,
  render_signature TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_trovel_exports_project_id ON trovel_exports (project_id);
CREATE TABLE trovel_export_publishes (
  id TEXT NOT NULL PRIMARY KEY,
  export_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  status TEXT NOT NULL,
  job_id TEXT,
  external_id TEXT,
  watch_url TEXT,
  error_message TEXT,
  published_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_trovel_export_publishes_export_id ON trovel_export_publishes (export_id);
CREATE TABLE trovel_owners (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  avatar_url TEXT,
  notes TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

int on_trace(unsigned type, void* context, void*, void* x) {
  if (type == SQLITE_TRACE_STMT) {
    const char* sql = static_cast<const char*>(x);
    // Trigger subprograms are reported with a leading "--"; they are no statements of ours.
    if (sql && std::string_view(sql).substr(0, 2) != "--") static_cast<StatementLog*>(context)->add(sql);
  }
  return 0;
}

Database open_traced(const std::filesystem::path& path, const std::shared_ptr<StatementLog>& log) {
  PoolOptions options;
  options.max_connections = 4;
  options.on_connect = [log](sqlite3* raw) { sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, on_trace, log.get()); };
  auto db = Database::open(path, std::move(options));
  if (!db) {
    ADD_FAILURE() << db.error().text;
    std::abort();
  }
  auto made = db->exec(kSchema);
  if (!made) {
    ADD_FAILURE() << made.error().text;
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
std::vector<std::string> StatementLog::statements() const {
  std::lock_guard lock(mutex_);
  return statements_;
}

RepoDb::RepoDb() : db(open_traced(dir / "trovel.sqlite3", log)) { log->clear(); }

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
