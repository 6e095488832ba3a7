/*
 * Checks how sync_schema brings a database file to the tables and indexes the models declare, on
 * new, current and older files. A StatementLog is attached through the options given when the file
 * is opened, and a LogCapture collects warnings, so the tests compare the exact statements issued
 * and the exact words logged. The sync creates what is missing, adds columns, and drops unique
 * indexes the models do not have; columns of another type are left alone with a warning. Several
 * tests prepare a file in an inner block, closing it before the observed opening starts. Some call
 * sync_schema directly, others go through open_database.
 */
#include <gtest/gtest.h>

#include "db_fixture.h"
#include "storage/migrator/m003_trovel_exports.h"
#include "storage/migrator/migrations.h"
#include "storage/models/tables.h"
#include "storage/schema_sync.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace hx::storage {
namespace {

using hx::test::LogCapture;
using testing::StatementLog;

// These table texts are compared character by character, both with the statements issued and with
// what SQLite keeps in the file. Spacing, quotes, lower case type names and column order therefore
// all count.
const char* const kExportsTable =
    R"(CREATE TABLE "trovel_exports" ( "id" text NOT NULL PRIMARY KEY, "project_id" text NOT NULL, "clip_index" integer NOT NULL, "format_id" text NOT NULL, "file_name" text NOT NULL, "relative_path" text NOT NULL, "width" integer NOT NULL, "height" integer NOT NULL, "file_size" integer NOT NULL, "clip_start_sec" double, "clip_end_sec" double, "exported_at" text NOT NULL, "transcript_plain" text NOT NULL, "transcript_timestamped" text NOT NULL, "social_title" text NOT NULL, "social_short_description" text NOT NULL, "social_description" text NOT NULL, "social_description_timestamped" text NOT NULL, "social_hashtags" text NOT NULL, "render_signature" text, "created_at" text NOT NULL, "updated_at" text NOT NULL ))";
const char* const kPublishesTable =
    R"(CREATE TABLE "trovel_export_publishes" ( "id" text NOT NULL PRIMARY KEY, "export_id" text NOT NULL, "platform" text NOT NULL, "status" text NOT NULL, "job_id" text, "external_id" text, "watch_url" text, "error_message" text, "published_at" text, "created_at" text NOT NULL, "updated_at" text NOT NULL ))";
const char* const kOwnersTable =
    R"(CREATE TABLE "trovel_owners" ( "id" text NOT NULL PRIMARY KEY, "name" text NOT NULL, "avatar_url" text, "notes" text NOT NULL, "created_at" text NOT NULL, "updated_at" text NOT NULL ))";
const char* const kChannelsTable =
    R"(CREATE TABLE "trovel_owner_channels" ( "id" text NOT NULL PRIMARY KEY, "owner_id" text NOT NULL, "platform" text NOT NULL, "external_id" text NOT NULL, "display_name" text NOT NULL, "created_at" text NOT NULL, "updated_at" text NOT NULL ))";
// project_type carries a default, which allows an insert to leave it out and allows the column to
// be added to a table that already has rows.
const char* const kProjectsTable =
    R"(CREATE TABLE "local_projects" ( "id" text NOT NULL PRIMARY KEY, "owner_id" text NOT NULL, "name" text NOT NULL, "description" text, "project_type" text NOT NULL DEFAULT 'trovel', "payload_json" text NOT NULL, "created_at" text NOT NULL, "updated_at" text NOT NULL, "trovel_owner_id" text ))";
// The key is the pair of namespace and record_key, so one record_key may occur in several
// namespaces. project_id may be NULL; a record that has one goes away with its project.
const char* const kRecordsTable =
    R"(CREATE TABLE "local_records" ( "namespace" text NOT NULL, "record_key" text NOT NULL, "project_id" text, "payload_json" text NOT NULL, "updated_at" text NOT NULL, CONSTRAINT "pk-local_records" PRIMARY KEY ("namespace", "record_key"), FOREIGN KEY ("project_id") REFERENCES "local_projects" ("id") ON DELETE CASCADE ON UPDATE CASCADE ))";
const char* const kMigrationsTable =
    R"(CREATE TABLE "local_schema_migrations" ( "version" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "applied_at" text NOT NULL ))";

TEST(SchemaSync, NewFileGetsExactlyTheModelTablesAndIndexes) {
  test::TempDir dir;
  // Declared before db, like logs, so that both outlive the connections they observe.
  StatementLog log;
  LogCapture logs;
  auto db = Database::open(dir / "new.sqlite3", log.options());
  ASSERT_TRUE(db);
  ASSERT_TRUE(sync_schema(*db));
  // The order is part of the expectation: each table is followed directly by its own indexes,
  // seven tables and ten indexes in all. Plain indexes are named idx-table-column, while the
  // unique one on owner and platform has a name with underscores.
  const std::vector<std::string> expected = {
      kExportsTable,
      R"(CREATE INDEX IF NOT EXISTS "idx-trovel_exports-project_id" ON "trovel_exports" ("project_id"))",
      kPublishesTable,
      R"(CREATE INDEX IF NOT EXISTS "idx-trovel_export_publishes-export_id" ON "trovel_export_publishes" ("export_id"))",
      kOwnersTable,
      kChannelsTable,
      R"(CREATE INDEX IF NOT EXISTS "idx-trovel_owner_channels-owner_id" ON "trovel_owner_channels" ("owner_id"))",
      R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_trovel_owner_channels_owner_platform" ON "trovel_owner_channels" ("owner_id", "platform"))",
      kProjectsTable,
      R"(CREATE INDEX IF NOT EXISTS "idx-local_projects-owner_id" ON "local_projects" ("owner_id"))",
      R"(CREATE INDEX IF NOT EXISTS "idx-local_projects-project_type" ON "local_projects" ("project_type"))",
      R"(CREATE INDEX IF NOT EXISTS "idx-local_projects-created_at" ON "local_projects" ("created_at"))",
      R"(CREATE INDEX IF NOT EXISTS "idx-local_projects-updated_at" ON "local_projects" ("updated_at"))",
      R"(CREATE INDEX IF NOT EXISTS "idx-local_projects-trovel_owner_id" ON "local_projects" ("trovel_owner_id"))",
      kRecordsTable,
      R"(CREATE INDEX IF NOT EXISTS "idx-local_records-project_id" ON "local_records" ("project_id"))",
      kMigrationsTable,
  };
  EXPECT_EQ(log.schema_statements(), expected);
  // The file keeps the texts as written.
  auto sql_of = [&](const char* table) {
    // sqlite_master holds the CREATE text of each object. The chained stars below unwrap the query
    // result, the optional row, the column result and the optional text.
    auto r = db->query_one("SELECT sql FROM sqlite_master WHERE name = ?", {sql::text(table)});
    return **(*r)->text("sql");
  };
  EXPECT_EQ(sql_of("trovel_exports"), kExportsTable);
  EXPECT_EQ(sql_of("local_records"), kRecordsTable);
  EXPECT_TRUE(logs.warnings().empty());

  // An insert that leaves out project_type stores the default; a record of an
  // unknown project is refused; deleting a project deletes its records.
  ASSERT_TRUE(
      db->exec("INSERT INTO local_projects (id, owner_id, name, payload_json, created_at, updated_at) "
               "VALUES ('p', 'o', 'n', '{}', 'c', 'u')"));
  // The insert above names no project_type, so this value can come only from the column's default.
  EXPECT_EQ(**(*db->query_one("SELECT project_type FROM local_projects"))->text("project_type"), "trovel");
  // SQLite checks foreign keys only on connections that have switched them on, so this refusal
  // also depends on the pool's connection settings.
  auto orphan = db->exec("INSERT INTO local_records VALUES ('ns', 'k', 'nope', '1', 'u')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text, "Query Error: FOREIGN KEY constraint failed");
  // The first record belongs to project p, the second to none. A NULL project_id passes the
  // foreign key check.
  ASSERT_TRUE(db->exec("INSERT INTO local_records VALUES ('ns', 'k', 'p', '1', 'u'), ('ns', 'k2', NULL, '1', 'u')"));
  ASSERT_TRUE(db->exec("DELETE FROM local_projects WHERE id = 'p'"));
  // Of the two records only k2 is left: the delete cascaded to the one that pointed at p.
  EXPECT_EQ(**(*db->query_one("SELECT count(*) AS n FROM local_records"))->i64("n"), 1);
}

// The first opening does all the work and closes the file at the end of its block. The second must
// find nothing to do, which keeps an ordinary start free of schema changes and writes.
TEST(SchemaSync, UpToDateFileIssuesNoSchemaStatementOnOpening) {
  test::TempDir dir;
  {
    auto first = open_database(dir / "t.sqlite3", PoolOptions{});
    ASSERT_TRUE(first) << first.error().text;
  }
  StatementLog log;
  auto again = open_database(dir / "t.sqlite3", log.options());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(log.schema_statements(), std::vector<std::string>{});
  // Looks at all statements and not just the schema ones: an insert or update would be a write on
  // each start, and a BEGIN would open a transaction for nothing.
  for (const auto& s : log.statements) {
    EXPECT_FALSE(s.starts_with("INSERT") || s.starts_with("UPDATE") || s.starts_with("BEGIN")) << s;
  }
}

TEST(SchemaSync, AddsMissingColumnsAndWarnsOfMismatchedTypes) {
  test::TempDir dir;
  {
    // A bare connection is used here because it creates no tables of its own; the old layout must
    // be in place before the sync sees the file.
    auto c = sql::Connection::open(dir / "old.sqlite3");
    ASSERT_TRUE(c);
    // The export table as the migration made it (no render_signature), and a
    // project table without project_type and with a TEXT created_at... and a width stored as text.
    ASSERT_TRUE(c->exec(kCreateTrovelExportsSql));
    ASSERT_TRUE(
        c->exec("CREATE TABLE local_projects (id TEXT PRIMARY KEY NOT NULL, owner_id TEXT NOT NULL, name "
                "TEXT NOT NULL, description TEXT, payload_json INTEGER NOT NULL, created_at TEXT NOT NULL, "
                "updated_at TEXT NOT NULL, trovel_owner_id TEXT, legacy_extra TEXT)"));
    // With a row already there, SQLite accepts a new NOT NULL column only if it has a default that
    // is not NULL. This row also shows later what old rows get.
    ASSERT_TRUE(
        c->exec("INSERT INTO local_projects (id, owner_id, name, payload_json, created_at, updated_at) "
                "VALUES ('p', 'o', 'n', 1, 'c', 'u')"));
    // Covers the same column as the model's index but under another name, so the sync has to
    // compare what an index covers and not what it is called.
    ASSERT_TRUE(c->exec("CREATE INDEX idx_trovel_exports_project_id ON trovel_exports(project_id)"));
  }
  StatementLog log;
  LogCapture logs;
  auto db = Database::open(dir / "old.sqlite3", log.options());
  ASSERT_TRUE(db);
  ASSERT_TRUE(sync_schema(*db));
  const auto statements = log.schema_statements();
  // Looks for one exact statement at any position, since this test is not about the order.
  auto has = [&](const std::string& s) {
    return std::find(statements.begin(), statements.end(), s) != statements.end();
  };
  // render_signature may be NULL, so it can be added without a default.
  EXPECT_TRUE(has(R"(ALTER TABLE "trovel_exports" ADD COLUMN "render_signature" text)"));
  EXPECT_TRUE(has(R"(ALTER TABLE "local_projects" ADD COLUMN "project_type" text NOT NULL DEFAULT 'trovel')"));
  // The migration's own index on project_id stands for the model's.
  EXPECT_FALSE(has(R"(CREATE INDEX IF NOT EXISTS "idx-trovel_exports-project_id" ON "trovel_exports" ("project_id"))"));
  // The row written before the sync now reads with the default of the added column.
  EXPECT_EQ(**(*db->query_one("SELECT project_type FROM local_projects"))->text("project_type"), "trovel");
  // REAL clip times and INTEGER/TEXT columns of the migration form give no
  // warning; the INTEGER payload_json gives exactly one, and keeps its type.
  EXPECT_EQ(logs.warnings(),
            std::vector<std::string>{
                "schema sync: column `local_projects`.`payload_json` is `integer` in the database but the entity "
                "defines `text`; sync is non-destructive and will not alter it (apply the change with a migration)"});
  auto type = db->query_one("SELECT type FROM pragma_table_info('local_projects') WHERE name = 'payload_json'");
  EXPECT_EQ(**(*type)->text("type"), "INTEGER");
  auto extra = db->query_one("SELECT name FROM pragma_table_info('local_projects') WHERE name = 'legacy_extra'");
  // A column the models do not know stays in the table, and the warnings checked above do not
  // mention it.
  EXPECT_TRUE(*extra);
}

// A unique index the models lack would refuse rows that the models allow, so the sync drops it. A
// plain extra index does no such harm and stays.
TEST(SchemaSync, UniqueIndexesTheModelsLackAreRemovedAndTheOwnerPlatformOneIsKept) {
  test::TempDir dir;
  {
    auto db = Database::open(dir / "u.sqlite3");
    ASSERT_TRUE(db);
    ASSERT_TRUE(sync_schema(*db));
    // Runs after the sync on purpose, so that the file has the model's owner_id index and the
    // migration's own one side by side.
    ASSERT_TRUE(M009TrovelOwners().up(*db));
    ASSERT_TRUE(db->exec("CREATE UNIQUE INDEX stray_unique ON trovel_owners(name)"));
    // A table no model knows, whose name would break a pragma text built by pasting.
    ASSERT_TRUE(db->exec(R"(CREATE TABLE "we'ird"")name" (a text UNIQUE))"));
  }
  // Set up after the block, so the statements that prepared the file are not in the log.
  StatementLog log;
  auto db = Database::open(dir / "u.sqlite3", log.options());
  ASSERT_TRUE(db);
  ASSERT_TRUE(sync_schema(*db)) << "a quoted table name must not break the reading";
  // The one statement expected. The weird table's UNIQUE column also has an index, made by SQLite
  // itself, but that table belongs to no model and is left as it is.
  EXPECT_EQ(log.schema_statements(), std::vector<std::string>{R"(DROP INDEX "stray_unique")"});
  // Both plain indexes on owner_id are still there, although they cover the same column. The index
  // SQLite makes for the text primary key is not part of this list.
  EXPECT_EQ(testing::index_names(*db, "trovel_owner_channels"),
            (std::vector<std::string>{"idx-trovel_owner_channels-owner_id", "idx_trovel_owner_channels_owner_id",
                                      "idx_trovel_owner_channels_owner_platform"}));
  // The kept index refuses a second channel of one owner on one platform.
  ASSERT_TRUE(db->exec("INSERT INTO trovel_owner_channels VALUES ('c1', 'o', 'yt', 'x', 'd', 'c', 'u')"));
  // Differs from c1 in id and external_id, so the pair of owner and platform is the only thing
  // that can clash.
  auto second = db->exec("INSERT INTO trovel_owner_channels VALUES ('c2', 'o', 'yt', 'y', 'd', 'c', 'u')");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text,
            "Query Error: UNIQUE constraint failed: trovel_owner_channels.owner_id, trovel_owner_channels.platform");
}

TEST(SchemaSync, ChannelsThatBreakTheUniqueIndexDoNotStopTheOpening) {
  // A file at the latest version whose unique index an older program removed,
  // after which two channels of one owner and platform were written.
  test::TempDir dir;
  {
    auto db = open_database(dir / "dup.sqlite3", PoolOptions{});
    ASSERT_TRUE(db);
    // Has to go before the insert below, whose two rows share owner o and platform yt and would be
    // refused with the index in place.
    ASSERT_TRUE(db->exec("DROP INDEX idx_trovel_owner_channels_owner_platform"));
    ASSERT_TRUE(
        db->exec("INSERT INTO trovel_owner_channels VALUES ('c1', 'o', 'yt', 'x', 'd', 'c', 'u'), "
                 "('c2', 'o', 'yt', 'y', 'd', 'c', 'u')"));
  }
  // Starts after the preparation, so the single warning counted below belongs to the second
  // opening.
  LogCapture logs;
  auto db = open_database(dir / "dup.sqlite3", PoolOptions{});
  ASSERT_TRUE(db) << db.error().text;
  // An ASSERT, because the next check reads the first element and needs it to exist.
  ASSERT_EQ(logs.warnings().size(), 1u);
  EXPECT_TRUE(logs.warnings()[0].starts_with(
      "schema sync: unique index `idx_trovel_owner_channels_owner_platform` on `trovel_owner_channels` was not "
      "created: Query Error: UNIQUE constraint failed"))
      << logs.warnings()[0];
  // Neither row was removed to make the index possible; the opening leaves the data as it was.
  EXPECT_EQ(**(*db->query_one("SELECT count(*) AS n FROM trovel_owner_channels"))->i64("n"), 2);
}

// Declared types are compared as words: case is ignored and other names for one type meet in one
// word, so BigInt and INTEGER are both integer, REAL and double both double. A type outside these,
// such as VARCHAR(10), is just put in lower case and keeps its length.
TEST(SchemaSync, DeclaredTypeWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"TEXT", "text"},   {"text", "text"},     {"INTEGER", "integer"},        {"BigInt", "integer"},
      {"REAL", "double"}, {"double", "double"}, {"VARCHAR(10)", "varchar(10)"}};
  for (const auto& [declared, word] : cases) EXPECT_EQ(declared_type_word(declared), word) << declared;
}

}  // namespace
}  // namespace hx::storage
