/*
 * Gives storage tests a real SQLite file and a real folder tree, and lets them check both the rows
 * left behind and the SQL that was sent. Rows are inserted with plain SQL, so a test can build
 * states such as an export without a project or without a file. Each new connection reports its
 * statements to one shared trace, which is emptied once the database is open. A test that counts
 * statements clears the trace again after its own setup, then makes the call and reads the count.
 */
#pragma once
// A migrated database file and a Documents folder under a fake home, with
// helpers to add project, export and publish rows and export files, and a
// record of every statement the pool's connections run.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "storage/database.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace hx::test {

// Connections of the pool may run on different threads, so every access to the list takes the
// lock.
class StatementTrace {
 public:
  void add(std::string sql) {
    std::lock_guard lock(mutex_);
    statements_.push_back(std::move(sql));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    statements_.clear();
  }
  // Statements that start with `prefix` (e.g. "DELETE").
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    // The comparison is exact: case and leading blanks matter, and a statement shorter than the
    // prefix simply does not match.
    return static_cast<std::size_t>(std::count_if(statements_.begin(), statements_.end(), [&](const auto& s) {
      return std::string_view(s).substr(0, prefix.size()) == prefix;
    }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;
};

class ExportsFixture {
 public:
  explicit ExportsFixture(std::chrono::milliseconds busy_timeout = std::chrono::seconds(10)) {
    storage::PoolOptions options;
    options.busy_timeout = busy_timeout;
    // The callback holds its own share of the trace, because SQLite is given just a raw pointer to
    // it. The inner lambda captures nothing, as it must convert to a C function pointer, so the
    // trace reaches it through `context`.
    options.on_connect = [trace = trace_](sqlite3* raw) {
      sqlite3_trace_v2(
          raw, SQLITE_TRACE_STMT,
          [](unsigned type, void* context, void*, void* x) {
            const char* sql = static_cast<const char*>(x);
            // For a statement run by a trigger SQLite passes a comment that starts with "--"
            // instead of the SQL. Skipping those keeps the record to statements sent by the code
            // under test.
            if (type == SQLITE_TRACE_STMT && sql && std::string_view(sql).substr(0, 2) != "--") {
              static_cast<StatementTrace*>(context)->add(sql);
            }
            return 0;
          },
          trace.get());
    };
    auto opened = storage::open_database(dir_ / "trovel.sqlite3", std::move(options));
    if (!opened) {
      ADD_FAILURE() << opened.error().text;
      // A constructor cannot report failure to the test, and ADD_FAILURE does not stop it. Going
      // on would leave `db_` null for every helper.
      std::abort();
    }
    db_ = std::make_shared<storage::Database>(std::move(*opened));
    // Made up front so that the projects folder is readable by default. Tests of a missing folder
    // remove it themselves.
    std::filesystem::create_directories(projects_root());
    // Drops what was recorded while the database was being opened.
    trace_->clear();
  }

  const storage::Database& db() const { return *db_; }
  std::shared_ptr<storage::Database> shared_db() const { return db_; }
  StatementTrace& trace() { return *trace_; }
  const FakeHome& home() const { return home_; }

  std::filesystem::path projects_root() const { return home_.documents() / "Halvex" / "projects"; }
  std::filesystem::path exports_dir(const std::string& project) const {
    return projects_root() / project / "data" / "exports";
  }

  void add_project(const std::string& id, const std::string& type = "trovel") {
    auto r = db_->execute(
        "INSERT INTO local_projects (id, owner_id, name, description, project_type, payload_json, created_at, "
        "updated_at, trovel_owner_id) VALUES (?, 'halvex-local-workspace-v1', ?, NULL, ?, '{}', "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', NULL)",
        {storage::sql::text(id), storage::sql::text("Project " + id), storage::sql::text(type)});
    // A failed assert leaves this helper only. The test is marked as failed but its next lines
    // still run.
    ASSERT_TRUE(r) << r.error().text;
  }

  // An export row; with `with_file` its file is written too.
  void add_export(const std::string& id, const std::string& project, const std::string& file_name,
                  bool with_file = true, const std::string& exported_at = "2026-02-01T10:00:00+00:00") {
    // `exported_at` also fills `created_at` and `updated_at`. The file size of 4 matches the four
    // bytes of "clip" that write_export_file puts in the file.
    auto r = db_->execute(
        "INSERT INTO trovel_exports (id, project_id, clip_index, format_id, file_name, relative_path, width, height, "
        "file_size, clip_start_sec, clip_end_sec, exported_at, transcript_plain, transcript_timestamped, "
        "social_title, social_short_description, social_description, social_description_timestamped, "
        "social_hashtags, render_signature, created_at, updated_at) VALUES (?, ?, 0, 'tiktok', ?, ?, 1080, 1920, 4, "
        "NULL, NULL, ?, '', '', '', '', '', '', '', NULL, ?, ?)",
        {storage::sql::text(id), storage::sql::text(project), storage::sql::text(file_name),
         storage::sql::text("exports/" + file_name), storage::sql::text(exported_at), storage::sql::text(exported_at),
         storage::sql::text(exported_at)});
    ASSERT_TRUE(r) << r.error().text;
    // Pass `with_file` as false for an empty name or one with "..", since the name is joined to
    // the exports folder as it stands.
    if (with_file) write_export_file(project, file_name);
  }

  void write_export_file(const std::string& project, const std::string& file_name) {
    std::filesystem::create_directories(exports_dir(project));
    write_file(exports_dir(project) / file_name, "clip");
  }

  void add_publish(const std::string& id, const std::string& export_id, const std::string& platform) {
    auto r = db_->execute(
        "INSERT INTO trovel_export_publishes (id, export_id, platform, status, job_id, external_id, watch_url, "
        "error_message, published_at, created_at, updated_at) VALUES (?, ?, ?, 'succeeded', NULL, NULL, NULL, NULL, "
        "NULL, '2026-02-02T00:00:00+00:00', '2026-02-02T00:00:00+00:00')",
        {storage::sql::text(id), storage::sql::text(export_id), storage::sql::text(platform)});
    ASSERT_TRUE(r) << r.error().text;
  }

  // Ids of one table's rows, sorted.
  std::vector<std::string> ids(const std::string& table) const {
    // The table name goes into the SQL unquoted, so it must be a plain, known name.
    auto rows = db_->query("SELECT id FROM " + table + " ORDER BY id");
    // On a failed query the test is marked as failed and the list comes back empty, so an expected
    // empty list cannot hide the error.
    EXPECT_TRUE(rows) << rows.error().text;
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.text("id").value().value_or(""));
    }
    return out;
  }
  std::vector<std::string> export_ids() const { return ids("trovel_exports"); }
  std::vector<std::string> publish_ids() const { return ids("trovel_export_publishes"); }

 private:
  FakeHome home_;
  TempDir dir_;
  std::shared_ptr<StatementTrace> trace_ = std::make_shared<StatementTrace>();
  // Declared last and so released first, before the temporary folder that holds the file. A caller
  // of shared_db() that keeps its share longer also keeps the database open longer.
  std::shared_ptr<storage::Database> db_;
};

}  // namespace hx::test
