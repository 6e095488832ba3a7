/*
 * Tests of opening a database file from start to finish: which migrations run, which versions are
 * recorded and what schema results. Files are new, left at an older version, opened by two threads
 * at once, or hold data that makes a migration fail. Older files are built over a plain
 * connection, then opened with init_database_at, and the outcome is read with versions,
 * index_names and schema_dump. Tests that run the whole list set up a FakeHome first, because
 * migration 5 reads project manifests from the home folder.
 */
#include <future>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "storage/migrator/m003_trovel_exports.h"
#include "storage/migrator/migrations.h"
#include "storage/schema_sync.h"
#include "support/test_support.h"

namespace hx::storage {
namespace {

using testing::index_names;
using testing::schema_dump;
using testing::versions;

// The numbers 6 and 7 are not in use: there are eight migrations, but the highest version is 10.
const std::vector<std::int64_t> kAll = {1, 2, 3, 4, 5, 8, 9, 10};

// A file as an older program left it at version 5: projects and records as
// the models made them, exports and publishes as their migrations made them,
// no owner tables and no render signature.
void make_version5_file(const std::filesystem::path& path, std::vector<int> recorded) {
  // A plain connection neither synchronises the schema nor runs migrations, so the file holds just
  // what is written here. A failed ASSERT in this function ends only the function; the calling
  // test goes on.
  auto c = sql::Connection::open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec(
      R"(CREATE TABLE "local_projects" ( "id" text NOT NULL PRIMARY KEY, "owner_id" text NOT NULL, "name" text NOT NULL, "description" text, "project_type" text NOT NULL DEFAULT 'trovel', "payload_json" text NOT NULL, "created_at" text NOT NULL, "updated_at" text NOT NULL, "trovel_owner_id" text ))"));
  ASSERT_TRUE(c->exec(
      R"(CREATE TABLE "local_records" ( "namespace" text NOT NULL, "record_key" text NOT NULL, "project_id" text, "payload_json" text NOT NULL, "updated_at" text NOT NULL, CONSTRAINT "pk-local_records" PRIMARY KEY ("namespace", "record_key"), FOREIGN KEY ("project_id") REFERENCES "local_projects" ("id") ON DELETE CASCADE ON UPDATE CASCADE ))"));
  ASSERT_TRUE(c->exec(
      R"(CREATE TABLE "local_schema_migrations" ( "version" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "applied_at" text NOT NULL ))"));
  ASSERT_TRUE(c->exec(kCreateTrovelExportsSql));
  ASSERT_TRUE(c->exec(kCreateExportPublishesSql));
  // p1 belongs to another owner and p2 already to the workspace owner, so p1's owner later tells
  // whether version 2 ran.
  ASSERT_TRUE(
      c->exec("INSERT INTO local_projects (id, owner_id, name, payload_json, created_at, updated_at) VALUES "
              "('p1', 'someone-else', 'A', '{}', 'c1', 'u1'), ('p2', 'halvex-local-workspace-v1', 'B', '{}', "
              "'c2', 'u2')"));
  ASSERT_TRUE(
      c->exec("INSERT INTO trovel_exports (id, project_id, clip_index, format_id, file_name, relative_path, "
              "width, height, file_size, exported_at, created_at, updated_at) VALUES ('e1', 'p1', 0, 'yt', "
              "'a.mp4', 'exports/a.mp4', 1920, 1080, 10, 'x', 'c', 'u')"));
  // An empty list leaves the bookkeeping table there but without rows, as if no migration had ever
  // been recorded.
  for (int v : recorded) {
    ASSERT_TRUE(c->execute("INSERT INTO local_schema_migrations VALUES (?, 'then')", {sql::integer(v)}));
  }
}

TEST(Migrations, NewFileRunsAllEightAndGetsEveryIndex) {
  test::FakeHome home;
  test::TempDir dir;
  // Neither sub nor folder exists yet, so opening must create the parent folders as well.
  auto db = init_database_at(dir / "sub" / "folder" / "new.sqlite3");
  ASSERT_TRUE(db) << db.error().text;
  EXPECT_EQ(versions(*db), kAll);
  auto applied = db->query_one("SELECT applied_at FROM local_schema_migrations WHERE version = 10");
  EXPECT_TRUE((**(*applied)->text("applied_at")).ends_with("+00:00"));
  // Two families of names stand side by side, idx- and idx_. The hyphen sorts before the
  // underscore, which is why the idx- names come first in each expected list.
  EXPECT_EQ(index_names(*db, "local_projects"),
            (std::vector<std::string>{"idx-local_projects-created_at", "idx-local_projects-owner_id",
                                      "idx-local_projects-project_type", "idx-local_projects-trovel_owner_id",
                                      "idx-local_projects-updated_at", "idx_local_projects_owner_type",
                                      "idx_local_projects_owner_updated"}));
  EXPECT_EQ(index_names(*db, "trovel_exports"),
            (std::vector<std::string>{"idx-trovel_exports-project_id", "idx_trovel_exports_project_id",
                                      "idx_trovel_exports_render_signature"}));
  EXPECT_EQ(
      index_names(*db, "trovel_export_publishes"),
      (std::vector<std::string>{"idx-trovel_export_publishes-export_id", "idx_trovel_export_publishes_export_id"}));
  EXPECT_EQ(index_names(*db, "local_records"),
            (std::vector<std::string>{"idx-local_records-project_id", "idx_local_records_project_namespace"}));
}

TEST(Migrations, OlderFilesEndAtTheRightVersions) {
  struct Case {
    const char* what;
    std::vector<int> recorded;
    std::vector<std::int64_t> after;
    bool moved;  // whether version 2 ran (projects moved to the workspace owner)
  };
  // Only versions above the highest recorded one run. With 1-5 and 9 recorded, just 10 is added
  // and the gap at 8 stays open; with 11 recorded, nothing runs. A new migration must therefore
  // get a number above all the existing ones.
  const Case cases[] = {
      {"version 5", {1, 2, 3, 4, 5}, kAll, false},
      {"gap 1-5 and 9", {1, 2, 3, 4, 5, 9}, {1, 2, 3, 4, 5, 9, 10}, false},
      {"newer than known", {1, 2, 3, 4, 5, 11}, {1, 2, 3, 4, 5, 11}, false},
      {"none recorded", {}, kAll, true},
  };
  for (const auto& c : cases) {
    test::FakeHome home;
    test::TempDir dir;
    make_version5_file(dir / "old.sqlite3", c.recorded);
    auto db = init_database_at(dir / "old.sqlite3");
    ASSERT_TRUE(db) << c.what << ": " << db.error().text;
    EXPECT_EQ(versions(*db), c.after) << c.what;
    auto owner = db->query_one("SELECT owner_id, updated_at FROM local_projects WHERE id = 'p1'");
    EXPECT_EQ(**(*owner)->text("owner_id"), c.moved ? "halvex-local-workspace-v1" : "someone-else") << c.what;
    // Moving a project to the workspace owner must not count as an edit, so its updated_at stays.
    EXPECT_EQ(**(*owner)->text("updated_at"), "u1") << c.what;
    // The schema synchronisation gives every file the current tables and columns.
    auto sig = db->query_one("SELECT render_signature FROM trovel_exports WHERE id = 'e1'");
    ASSERT_TRUE(sig && *sig) << c.what;
    EXPECT_EQ(*(*sig)->text("render_signature"), std::nullopt) << c.what;
    EXPECT_TRUE(*db->query_one("SELECT name FROM sqlite_master WHERE name = 'trovel_owner_channels'")) << c.what;
    // True when 9 was added by this opening: for "version 5" and "none recorded", but not where 9
    // was recorded before or passed over. The table itself is there in all four cases, while this
    // index comes only from migration 9.
    const bool ran9 = std::find(c.after.begin(), c.after.end(), 9) != c.after.end() &&
                      std::find(c.recorded.begin(), c.recorded.end(), 9) == c.recorded.end();
    const auto channel_indexes = index_names(*db, "trovel_owner_channels");
    EXPECT_EQ(std::find(channel_indexes.begin(), channel_indexes.end(), "idx_trovel_owner_channels_owner_id") !=
                  channel_indexes.end(),
              ran9)
        << c.what;
  }
}

TEST(Migrations, RunningTwiceChangesNothing) {
  test::FakeHome home;
  test::TempDir dir;
  make_version5_file(dir / "t.sqlite3", {});
  ASSERT_TRUE(init_database_at(dir / "t.sqlite3"));
  // Database::open runs no migrations, so the state after the first opening can be examined
  // unchanged.
  auto db = Database::open(dir / "t.sqlite3");
  const auto before = schema_dump(*db);
  auto rows_before = db->query("SELECT * FROM local_schema_migrations ORDER BY version");
  // Every migration again, directly, and the whole opening again.
  for (const auto& m : migration_list()) ASSERT_TRUE(m->up(*db)) << m->version();
  ASSERT_TRUE(init_database_at(dir / "t.sqlite3"));
  EXPECT_EQ(schema_dump(*db), before);
  auto rows_after = db->query("SELECT * FROM local_schema_migrations ORDER BY version");
  ASSERT_EQ(rows_before->size(), rows_after->size());
  // Equal applied_at values show that the second opening did not write the rows anew with a later
  // time.
  for (std::size_t i = 0; i < rows_before->size(); ++i) {
    EXPECT_EQ(*(*rows_before)[i].text("applied_at"), *(*rows_after)[i].text("applied_at"));
  }
  EXPECT_TRUE(record_migration(*db, 3));  // a version recorded already changes nothing
  EXPECT_EQ(versions(*db), kAll);
}

TEST(Migrations, TwoProgramsOpeningOneFileAtOnceEndWithTheSameSchema) {
  test::FakeHome home;
  for (int round = 0; round < 3; ++round) {
    test::TempDir dir;
    const auto path = dir / "shared.sqlite3";
    // Both tasks wait on this promise and are let go together, which makes their openings likely
    // to overlap. The rounds repeat it on a fresh file, as the interleaving differs from run to
    // run.
    std::promise<void> go;
    auto start = go.get_future().share();
    auto desktop = std::async(std::launch::async, [&] {
      start.wait();
      return open_database(path, PoolOptions{.max_connections = kDesktopMaxConnections});
    });
    auto console = std::async(std::launch::async, [&] {
      start.wait();
      return init_database_at(path);
    });
    go.set_value();
    auto a = desktop.get();
    auto b = console.get();
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(schema_dump(*a), schema_dump(*b));
    EXPECT_EQ(versions(*a), kAll);
    test::TempDir alone;
    // A file opened by one program alone is the measure: two equal dumps could still both lack the
    // same object.
    auto reference = init_database_at(alone / "one.sqlite3");
    EXPECT_EQ(schema_dump(*a), schema_dump(*reference));
  }
}

TEST(Migrations, AFailedMigrationIsNotRecordedAndRunsAgain) {
  test::FakeHome home;
  test::TempDir dir;
  // With 8 as the highest recorded version, 9 is the next migration to run.
  make_version5_file(dir / "f.sqlite3", {1, 2, 3, 4, 5, 8});
  {
    // The connection lives only in this block, so it is closed before the file is opened again.
    auto c = sql::Connection::open(dir / "f.sqlite3");
    ASSERT_TRUE(c->exec(kCreateOwnerChannelsSql));
    // The rows differ in id but agree in their second and third values, so the unique index cannot
    // be built over them.
    ASSERT_TRUE(
        c->exec("INSERT INTO trovel_owner_channels VALUES ('c1', 'o', 'yt', 'x', 'd', 'c', 'u'), "
                "('c2', 'o', 'yt', 'y', 'd', 'c', 'u')"));
  }
  auto db = init_database_at(dir / "f.sqlite3");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().text.starts_with("Query Error: UNIQUE constraint failed")) << db.error().text;
  auto raw = Database::open(dir / "f.sqlite3");
  // Neither 9 nor 10 is recorded: the run stops at the first failure, and later migrations do not
  // go ahead without it.
  EXPECT_EQ(versions(*raw), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 8}));
  // With one of the clashing rows gone, the same opening takes up at 9 and completes.
  ASSERT_TRUE(raw->exec("DELETE FROM trovel_owner_channels WHERE id = 'c2'"));
  auto again = init_database_at(dir / "f.sqlite3");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(versions(*again), kAll);
}

TEST(Migrations, RunnerWithoutBookkeepingTable) {
  test::TempDir dir;
  auto db = Database::open(dir / "bare.sqlite3");
  ASSERT_TRUE(db);
  // A missing bookkeeping table reads as version 0 and not as an error, so the run below starts
  // from the first migration.
  EXPECT_EQ(*current_schema_version(*db), 0);
  EXPECT_FALSE(*table_exists(*db, "local_schema_migrations"));
  ASSERT_TRUE(db->exec("CREATE TABLE local_projects (id text, owner_id text, project_type text, updated_at text)"));
  ASSERT_TRUE(db->exec("CREATE TABLE local_records (project_id text, namespace text)"));
  // Given the two tables above, the run gets as far as needing the bookkeeping table. The runner
  // does not create it, so it has to exist before run_migrations is called.
  auto r = run_migrations(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Query Error: no such table: local_schema_migrations");
}

}  // namespace
}  // namespace hx::storage
