/*
 * Gives each test its own throwaway database and a way to plant and inspect rows without the
 * repository calls being tested. The add helpers report a failed insert to GoogleTest, while
 * text() and count() turn failures into marker values that a comparison will expose. Tests also
 * run SQL directly on the public `db` member.
 */
#pragma once
// A database file in a temporary folder, opened with the program's own
// schema and migrations, with helpers that write project, owner and channel
// rows straight into the tables.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "storage/database.h"
#include "support/test_support.h"

namespace hx::storage::owners_test {

// Tests fill this with designated initializers, which must follow the declaration order. Fields
// left out keep their defaults, so a test names just the values it depends on.
struct ProjectRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string project_type = "trovel";
  std::string owner_id = "halvex-local-workspace-v1";
  std::string created_at = "2026-01-01T00:00:00+00:00";
  std::string updated_at = "2026-01-01T00:00:00+00:00";
  std::optional<std::string> trovel_owner_id;
  std::string payload;  // the stored document; {"id":…} when empty
};

class TestDb {
 public:
  TestDb() : db(open()) {}

  void add_project(const ProjectRow& p) {
    // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    const std::string payload = p.payload.empty() ? "{\"id\":\"" + p.id + "\"}" : p.payload;
    auto r = db.execute(
        "INSERT INTO local_projects (id, owner_id, name, description, project_type, payload_json, created_at, "
        "updated_at, trovel_owner_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {sql::text(p.id), sql::text(p.owner_id), sql::text(p.name), sql::opt_text(p.description),
         sql::text(p.project_type), sql::text(payload), sql::text(p.created_at), sql::text(p.updated_at),
         sql::opt_text(p.trovel_owner_id)});
    // A fatal assertion leaves this helper but not the calling test, which runs on and is marked
    // as failed.
    ASSERT_TRUE(r) << r.error().text;
  }

  void add_channel(const std::string& id, const std::string& owner_id, const std::string& platform) {
    auto r = db.execute(
        "INSERT INTO trovel_owner_channels (id, owner_id, platform, external_id, display_name, created_at, "
        "updated_at) VALUES (?, ?, ?, 'ext', 'name', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
        {sql::text(id), sql::text(owner_id), sql::text(platform)});
    ASSERT_TRUE(r) << r.error().text;
  }

  // One text column of one row, "<no row>" or "<null>" when there is none.
  std::string text(const std::string& sql, const std::string& key, const std::string& column = "v") {
    auto row = db.query_one(sql, {sql::text(key)});
    if (!row) return "<error> " + row.error().text;
    if (!*row) return "<no row>";
    auto v = (*row)->text(column);
    return v && *v ? **v : "<null>";
  }

  std::int64_t count(const std::string& sql) {
    auto row = db.query_one(sql);
    if (!row || !*row) return -1;
    // A failed query, no row and a null all become -1, which no real count can equal.
    return (*row)->i64("n").value_or(std::nullopt).value_or(-1);
  }

  // Order matters: `db` is built last because open() needs `dir`, and destroyed first, so the
  // database closes before its folder is removed.
  hx::test::FakeHome home;
  hx::test::TempDir dir;
  Database db;

 private:
  Database open() {
    auto opened = open_database(dir / "trovel.sqlite3", PoolOptions{});
    if (!opened) {
      // Without a database there is nothing to return, so the whole test program stops after
      // recording the reason.
      ADD_FAILURE() << opened.error().text;
      std::abort();
    }
    return std::move(*opened);
  }
};

}  // namespace hx::storage::owners_test
