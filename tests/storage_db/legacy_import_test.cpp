/*
 * Tests that old export data ends up as rows of trovel_exports. M003 takes it from JSON lists in
 * local_records, M005 from a manifest.json in each project's folder, which read_manifest parses
 * more strictly. The import tests plant source data in a temporary database or home folder, call
 * one migration's up() directly, then check the stored rows and the captured warnings. In both
 * imports an id that is already stored wins over the imported entry.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "storage/migrator/legacy_manifest.h"
#include "storage/migrator/m003_trovel_exports.h"
#include "storage/migrator/m005_trovel_exports_manifest_sync.h"
#include "storage/migrator/migrations.h"
#include "storage/models/trovel_export.h"
#include "storage/schema_sync.h"
#include "support/log_capture.h"
#include "support/swapping_name.h"
#include "support/test_support.h"

namespace hx::storage {
namespace {

using hx::test::LogCapture;

// Gives the tests the current tables without going through the migration runner, so that each test
// can call a single up() on data it has planted.
Database synced(const std::filesystem::path& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db);
  EXPECT_TRUE(sync_schema(*db));
  return *db;
}

// A failed query and an absent row both give nullopt. A row that is there but does not convert to
// the model fails the expectation with the model's own error.
std::optional<TrovelExportModel> export_row(const Database& db, const std::string& id) {
  auto row = db.query_one("SELECT * FROM trovel_exports WHERE id = ?", {sql::text(id)});
  if (!row || !*row) return std::nullopt;
  auto m = trovel_export_model_from_row(**row);
  EXPECT_TRUE(m) << m.error().text;
  return *m;
}

// Members only, with no braces and no id, so that entry() can put an id before them and overrides
// after them. The fileSize is above 2147483647, so it survives only if it is carried in 64 bits
// all the way.
const char* kEntry = R"("clipIndex": 1, "formatId": "tiktok", "fileName": "a.mp4", "relativePath": "exports/a.mp4",
                        "width": 1080, "height": 1920, "fileSize": 5000000000)";

TEST(LegacyExportImport, EntriesOfTheRecordLists) {
  test::TempDir dir;
  LogCapture logs;
  Database db = synced(dir / "m3.sqlite3");
  // local_records.project_id refers to local_projects, so both projects, including the one whose
  // id is the empty string, go in before their records.
  ASSERT_TRUE(
      db.exec("INSERT INTO local_projects (id, owner_id, name, payload_json, created_at, updated_at) VALUES "
              "('proj', 'o', 'n', '{}', 'c', 'u'), ('', 'o', 'n', '{}', 'c', 'u')"));
  // This row already holds the id 'stored' under another project. The list below has an entry of
  // the same id, and the import must leave this row as it is.
  ASSERT_TRUE(
      db.exec("INSERT INTO trovel_exports (id, project_id, clip_index, format_id, file_name, relative_path, "
              "width, height, file_size, exported_at, transcript_plain, transcript_timestamped, social_title, "
              "social_short_description, social_description, social_description_timestamped, "
              "social_hashtags, created_at, updated_at) VALUES ('stored', 'other', 9, 'f', 'keep.mp4', 'r', 1, "
              "1, 1, 'x', 't', '', '', '', '', '', '', 'c', 'u')"));
  // The extra members come last, so a key that kEntry already has appears twice and the later
  // value counts. For "quoted" the fileName a.mp4 is thereby replaced by the one with quotes.
  auto entry = [](const std::string& id, const std::string& extra) {
    return "{\"id\": \"" + id + "\", " + kEntry + (extra.empty() ? "" : ", " + extra) + "}";
  };
  // Each id stands for one case. "wide" has a floating point width, "huge" a height one above the
  // 32-bit maximum of 2147483647, "nofmt" lacks formatId, and the last element, 42, is no object.
  // Such entries are dropped singly, while their neighbours in the same list are still imported.
  const std::string list =
      "[" + entry("quoted", R"("fileName": "it's a \"clip\".mp4", "createdAt": "c1", "updatedAt": "u1")") + ", " +
      entry("wide", R"("width": 1920.0)") + ", " + entry("huge", R"("height": 2147483648)") + ", " +
      R"({"id": "nofmt", "clipIndex": 1})" + ", " +
      entry("dup", R"("updatedAt": "first", "clipStartSec": 12, "clipEndSec": "13")") + ", " +
      entry("dup", R"("updatedAt": "second")") + ", " + entry("stored", "") + ", " +
      entry("numbered", R"("createdAt": 5, "updatedAt": "u5", "clipStartSec": 0.5)") + ", " + entry("bare", "") +
      ", 42]";
  ASSERT_TRUE(
      db.execute("INSERT INTO local_records VALUES ('trovel-exports', 'proj', 'proj', ?, 'u')", {sql::text(list)}));
  // A record of no project: its key is the project id; of the empty project id: kept.
  ASSERT_TRUE(db.execute("INSERT INTO local_records VALUES ('trovel-exports', 'keyed', NULL, ?, 'u')",
                         {sql::text("[" + entry("from-key", "") + "]")}));
  ASSERT_TRUE(db.execute("INSERT INTO local_records VALUES ('trovel-exports', 'empty', '', ?, 'u')",
                         {sql::text("[" + entry("from-empty", "") + "]")}));
  // The payload is valid JSON but an object instead of a list. It must not add a warning, as the
  // count further down shows.
  ASSERT_TRUE(db.exec("INSERT INTO local_records VALUES ('trovel-exports', 'object', NULL, '{\"id\": 1}', 'u')"));
  // A record that cannot be read is skipped, not fatal.
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(db.with_connection([](sql::Connection& c) {
    return c.exec(
        "PRAGMA foreign_keys = OFF; INSERT INTO local_records VALUES ('trovel-exports', 'broken', NULL, "
        "'not json', 'u')");
  }));

  ASSERT_TRUE(M003TrovelExports().up(db));

  // When present is false the other members are not looked at. An empty exported_at means that
  // none of the three times is compared, because they then come from the clock.
  struct Expect {
    const char* id;
    bool present;
    std::string project, file_name, exported_at, created_at, updated_at;
    std::optional<double> start;
  };
  // "quoted" shows that exported_at follows createdAt. "dup" has no createdAt, so its updatedAt,
  // "first", fills all three times; the value "first" also shows that the earlier of two entries
  // with one id is kept.
  const Expect cases[] = {
      {"quoted", true, "proj", "it's a \"clip\".mp4", "c1", "c1", "u1", std::nullopt},
      {"wide", false},
      {"huge", false},
      {"nofmt", false},
      {"dup", true, "proj", "a.mp4", "first", "first", "first", 12.0},
      {"stored", true, "other", "keep.mp4", "x", "c", "u", std::nullopt},
      {"from-key", true, "keyed", "a.mp4", "", "", "", std::nullopt},
      {"from-empty", true, "", "a.mp4", "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = export_row(db, c.id);
    ASSERT_EQ(row.has_value(), c.present) << c.id;
    if (!row) continue;
    EXPECT_EQ(row->project_id, c.project) << c.id;
    EXPECT_EQ(row->file_name, c.file_name) << c.id;
    if (!c.exported_at.empty()) {
      EXPECT_EQ(row->exported_at, c.exported_at) << c.id;
      EXPECT_EQ(row->created_at, c.created_at) << c.id;
      EXPECT_EQ(row->updated_at, c.updated_at) << c.id;
    }
    EXPECT_EQ(row->clip_start_sec, c.start) << c.id;
  }
  auto dup = export_row(db, "dup");
  // clipEndSec was the string "13". An optional number of the wrong type becomes null and the
  // entry stays, whereas a bad width costs the whole entry.
  EXPECT_EQ(dup->clip_end_sec, std::nullopt);
  EXPECT_EQ(dup->file_size, 5'000'000'000);
  // createdAt not a string: the export and creation times are the current time.
  auto numbered = export_row(db, "numbered");
  EXPECT_TRUE(numbered->exported_at.ends_with("+00:00"));
  EXPECT_EQ(numbered->created_at, numbered->exported_at);
  EXPECT_EQ(numbered->updated_at, "u5");
  auto bare = export_row(db, "bare");
  // With neither time given, all three columns hold the same text, so the clock value is shared
  // and not read anew for each column.
  EXPECT_EQ(bare->created_at, bare->exported_at);
  EXPECT_EQ(bare->updated_at, bare->exported_at);
  EXPECT_EQ(bare->transcript_plain, "");

  // Only the record that could not be read as a whole warns. The dropped entries, the repeated id
  // and the object payload pass silently, so a new warning for one of them would break this count.
  ASSERT_EQ(logs.warnings().size(), 1u);
  EXPECT_TRUE(logs.warnings()[0].starts_with("M003: legacy export record 'broken' skipped: Query Error: "))
      << logs.warnings()[0];
  // Every row imported reads back, so the export lists stay readable.
  auto all = db.query("SELECT * FROM trovel_exports");
  for (const auto& r : *all) EXPECT_TRUE(trovel_export_model_from_row(r));
}

TEST(LegacyManifest, ReaderCases) {
  // A complete entry with just the required members. The cases below use it where the entry itself
  // is not what is being tested.
  const std::string e7 =
      R"({"clipIndex":1,"formatId":"f","fileName":"a","relativePath":"r","width":1,"height":2,"fileSize":3})";
  // Puts members in front of e7's own; substr(1) drops e7's opening brace. With "formatId":"g" the
  // result has formatId twice, which this reader refuses, unlike the list import of M003, where
  // the later value counts.
  auto with = [&](const std::string& members) { return "{" + members + "," + e7.substr(1); };
  struct Case {
    std::string text;
    std::string error;  // empty: reads, with `count` entries
    std::size_t count = 0;
  };
  // A struct may come as an object or as an array of its fields in order: one element for the
  // file, eleven for an entry. Unknown members are ignored and null is accepted for optional
  // fields only. Numbers are not converted: 1920.0 and 1e3 are refused as i32 although they are
  // whole, and 4294967296, which is 2^32 and would become 0 if cut to 32 bits, is an invalid
  // value. When several fields are missing, the first in field order is named, so {"width": 1}
  // reports clipIndex.
  const Case cases[] = {
      {R"({"exports": []})", "", 0},
      {R"({"version": 2, "exports": [], "extra": {"deep": [1, {"x": null}]}})", "", 0},
      {"{\"exports\": [" + e7 + "]}\n\n", "", 1},
      {R"({"exports": [{"id":null,"clipIndex":-1,"formatId":"f","fileName":"a","relativePath":"r","width":1,"height":2,"fileSize":0,"exportedAt":null,"clipStartSec":12,"clipEndSec":null}]})",
       "", 1},
      {R"([[["  ",1,"f","a","r",1,2,3,null,null,null]]])", "", 1},
      {"[[]]", "", 0},
      {"{}", "missing field `exports`"},
      {R"({"exports": null})", "invalid type: null, expected a sequence"},
      {"[]", "invalid length 0, expected struct ManifestFile with 1 element"},
      {"[[], []]", "invalid length 2, expected struct ManifestFile with 1 element"},
      {R"([[[1,2]]])", "invalid length 2, expected struct ManifestEntry with 11 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct ManifestFile"},
      {R"({"exports": [5]})", "invalid type: integer `5`, expected struct ManifestEntry"},
      {"{\"exports\": [" + e7 + ", {\"clipIndex\":1}]}", "missing field `formatId`"},
      {R"({"exports": [{"width": 1}]})", "missing field `clipIndex`"},
      {"{\"exports\": [" + with(R"("formatId":"g")") + "]}", "duplicate field `formatId`"},
      {R"({"exports": [{"clipIndex":1,"formatId":"f","fileName":"a","relativePath":"r","width":1920.0,"height":2,"fileSize":3}]})",
       "invalid type: floating point `1920.0`, expected i32"},
      {R"({"exports": [{"clipIndex":1,"formatId":"f","fileName":"a","relativePath":"r","width":1e3,"height":2,"fileSize":3}]})",
       "invalid type: floating point `1000.0`, expected i32"},
      {R"({"exports": [{"clipIndex":1,"formatId":"f","fileName":"a","relativePath":"r","width":"1920","height":2,"fileSize":3}]})",
       "invalid type: string \"1920\", expected i32"},
      {R"({"exports": [{"clipIndex":1,"formatId":"f","fileName":"a","relativePath":"r","width":4294967296,"height":2,"fileSize":3}]})",
       "invalid value: integer `4294967296`, expected i32"},
      {R"({"exports": [{"clipIndex":1,"formatId":"f","fileName":"a","relativePath":"r","width":1,"height":2,"fileSize":3,"clipStartSec":"12"}]})",
       "invalid type: string \"12\", expected f64"},
      {R"({"exports": [{"clipIndex":1,"formatId":7,"fileName":"a","relativePath":"r","width":1,"height":2,"fileSize":3}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"exports": []} {})", "trailing characters at line 1 column"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"exports\": []}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error().text;
      EXPECT_EQ(r->exports.size(), c.count) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Compared as a prefix, so a case can leave out the end of a message, as the one for
      // trailing characters does with its column number.
      EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.text << " -> " << r.error().text;
    }
  }
  // The reader keeps a blank id as it stands; treating it as no id is left to the import. The
  // tenth element is clipStartSec, where the integer 12 is accepted and reads as 12.0.
  auto positional = read_manifest(R"([[["  ",1,"f","a","r",1,2,3,null,12,null]]])");
  EXPECT_EQ(positional->exports[0].id, std::optional<std::string>("  "));
  EXPECT_EQ(positional->exports[0].clip_start_sec, std::optional<double>(12.0));
}

TEST(ManifestImport, LegacyExportIdIsTheNameBasedUuid) {
  // The literal pins the derivation. The id is what lets a repeated import recognise an export
  // that came without one, so a changed result would store the same export again under a new id.
  EXPECT_EQ(legacy_export_id("demo", 3, "tiktok"), "35ed608d-d9d9-563d-991a-031e2c024fd6");
  EXPECT_EQ(legacy_export_id("demo", 3, "tiktok"), legacy_export_id("demo", 3, "tiktok"));
  // The sign of the clip index must take part in the hashed name, or clips -3 and 3 would share
  // one id.
  EXPECT_NE(legacy_export_id("demo", -3, "tiktok"), legacy_export_id("demo", 3, "tiktok"));
}

TEST(ManifestImport, ImportsEachProjectsManifest) {
  // The fake home must exist before the paths are computed and the migration runs, since
  // legacy_projects_dir() resolves to a folder inside it.
  test::FakeHome home;
  LogCapture logs;
  const auto projects = home.data_home() / "com.halvex.app" / "projects";
  EXPECT_EQ(legacy_projects_dir(), projects);
  auto manifest = [&](const std::string& project, const std::string& folder, const std::string& text) {
    std::filesystem::create_directories(projects / project / folder / "exports");
    test::write_file(projects / project / folder / "exports" / "manifest.json", text);
  };
  // Clip 3 in format tiktok, used in project demo, gives the id pinned in the test above. Demo's
  // fifth entry has a blank id, which counts as none, so it derives that same id too and is
  // skipped like the second.
  const std::string e7 =
      R"("clipIndex":3,"formatId":"tiktok","fileName":"a.mp4","relativePath":"exports/a.mp4","width":1080,"height":1920,"fileSize":7)";
  // Two entries without id derive one id: the first is stored, the second skipped.
  manifest("demo", "data",
           "{\"exports\":[{" + e7 + "},{" + e7 + "},{\"id\":\" keep \"," + e7 +
               ",\"exportedAt\":\"2024-01-01T00:00:00.000Z\"},{\"id\":\"stored\"," + e7 + "},{\"id\":\"  \"," + e7 +
               "}]}");
  manifest("demo", "trovel-data", "{\"exports\":[{\"id\":\"never\"," + e7 + "}]}");
  // The first entry is good and the second lacks formatId. The whole file is read before anything
  // is stored, so b1 must not appear either.
  manifest("broken", "data", "{\"exports\":[{\"id\":\"b1\"," + e7 + "},{\"clipIndex\":1}]}");
  // With no manifest under data, the one under trovel-data is used.
  manifest("second", "trovel-data", "{\"exports\":[{\"id\":\"s1\"," + e7 + "}]}");
  std::filesystem::create_directories(projects / "dirmanifest" / "data" / "exports" / "manifest.json");
  manifest("dirmanifest", "trovel-data", "{\"exports\":[{\"id\":\"d1\"," + e7 + "}]}");
  // A plain file among the project folders must be passed over without a warning.
  test::write_file(projects / "loose-file", "x");

  test::TempDir dir;
  Database db = synced(dir / "m5.sqlite3");
  ASSERT_TRUE(
      db.exec("INSERT INTO trovel_exports (id, project_id, clip_index, format_id, file_name, relative_path, "
              "width, height, file_size, exported_at, transcript_plain, transcript_timestamped, social_title, "
              "social_short_description, social_description, social_description_timestamped, "
              "social_hashtags, created_at, updated_at) VALUES ('stored', 'other', 9, 'f', 'keep.mp4', 'r', 1, "
              "1, 1, 'x', 't', '', '', '', '', '', '', 'c', 'u')"));
  ASSERT_TRUE(M005TrovelExportsManifestSync().up(db));

  auto derived = export_row(db, "35ed608d-d9d9-563d-991a-031e2c024fd6");
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->project_id, "demo");
  // The entry has no exportedAt, so the current time stands in, and created_at takes the same
  // value.
  EXPECT_EQ(derived->created_at, derived->exported_at);
  EXPECT_TRUE(derived->exported_at.ends_with("+00:00"));
  EXPECT_EQ(derived->render_signature, std::nullopt);
  EXPECT_EQ(derived->social_title, "");
  // The spaces around the id are kept: only an id that is blank throughout is replaced.
  auto spaced = export_row(db, " keep ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->exported_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(spaced->created_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(export_row(db, "stored")->file_name, "keep.mp4");
  EXPECT_FALSE(export_row(db, "never"));  // only the manifest under data is read
  EXPECT_FALSE(export_row(db, "b1"));     // one bad entry: nothing of that manifest
  EXPECT_TRUE(export_row(db, "s1"));
  EXPECT_TRUE(export_row(db, "d1"));  // a folder named manifest.json does not count
  auto count = db.query_one("SELECT count(*) AS n FROM trovel_exports");
  // The five are the planted 'stored', the derived id, " keep ", s1 and d1.
  EXPECT_EQ(**(*count)->i64("n"), 5);

  const auto warnings = logs.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("M005: manifest sync failed for project broken: Custom Error: Cannot parse "
                              "manifest "))
      << warnings[0];
  EXPECT_NE(warnings[0].find("missing field `formatId`"), std::string::npos);
  EXPECT_NE(logs.lines()[0].find("[app_lib::storage::migrator::m005_trovel_exports_manifest_sync][WARN]"),
            std::string::npos);

  // A second run stores nothing new and changes nothing.
  const auto before = export_row(db, "35ed608d-d9d9-563d-991a-031e2c024fd6");
  ASSERT_TRUE(M005TrovelExportsManifestSync().up(db));
  // The whole row is compared. Its times came from the clock, so a second run that replaced the
  // row would be likely to show here.
  EXPECT_EQ(export_row(db, "35ed608d-d9d9-563d-991a-031e2c024fd6"), before);
}

// A project's manifest.json that is a FIFO is refused at once, with a
// warning, and the other projects are imported; a waiting run is let go
// after two seconds by opening the FIFO's other end, so a failure shows.
TEST(ManifestImport, AManifestThatIsAFifoIsRefusedNotWaitedOn) {
  test::FakeHome home;
  LogCapture logs;
  const auto projects = home.data_home() / "com.halvex.app" / "projects";
  std::filesystem::create_directories(projects / "fifo" / "data" / "exports");
  const auto fifo = projects / "fifo" / "data" / "exports" / "manifest.json";
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and nobody
  // does so here. A plain open and read would therefore hang the migration.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(projects / "plain" / "data" / "exports");
  test::write_file(projects / "plain" / "data" / "exports" / "manifest.json",
                   R"({"exports":[{"id":"p1","clipIndex":3,"formatId":"tiktok","fileName":"a.mp4",)"
                   R"("relativePath":"exports/a.mp4","width":1080,"height":1920,"fileSize":7}]})");
  test::TempDir dir;
  Database db = synced(dir / "m5.sqlite3");
  // Filled inside the lambda, so that the migration's own result can be checked separately from
  // whether it answered in time.
  Status r = ok();
  EXPECT_TRUE(test::answers_before(fifo, std::chrono::seconds(2), [&] { r = M005TrovelExportsManifestSync().up(db); }))
      << "the import waited on the FIFO";
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(export_row(db, "p1"));
  const auto warnings = logs.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Cannot read manifest " + fifo.string() + ": Not a regular file: manifest.json"),
            std::string::npos)
      << warnings[0];
}

TEST(ManifestImport, MissingOrUnlistableProjectsFolder) {
  test::FakeHome home;
  test::TempDir dir;
  Database db = synced(dir / "m5.sqlite3");
  // A missing folder is the normal state of a machine without old projects, so it must count as
  // success.
  EXPECT_TRUE(M005TrovelExportsManifestSync().up(db));  // no folder: nothing to do
  const auto projects = home.data_home() / "com.halvex.app" / "projects";
  std::filesystem::create_directories(projects.parent_path());
  // A plain file where the folder should be is also taken as nothing to import.
  test::write_file(projects, "a file");
  EXPECT_TRUE(M005TrovelExportsManifestSync().up(db));
  std::filesystem::remove(projects);
  std::filesystem::create_directories(projects);
  // The folder exists but cannot be listed, so there may be projects in it. This has to be an
  // error and not a warning: a migration that succeeds is recorded and would not run again.
  std::filesystem::permissions(projects, std::filesystem::perms::none);
  auto r = M005TrovelExportsManifestSync().up(db);
  // Restored before the skip and the assertions, either of which can leave the test early, so that
  // the temporary home can still be removed.
  std::filesystem::permissions(projects, std::filesystem::perms::owner_all);
  // Permission bits do not stop root, so the listing would succeed and the error checked below
  // would not arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists any folder";
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Custom Error: Cannot read projects directory " + projects.string() + ": "))
      << r.error().text;
}

}  // namespace
}  // namespace hx::storage
