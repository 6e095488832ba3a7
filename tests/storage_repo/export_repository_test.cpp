/*
 * Tests how export rows are written, merged, listed, deleted, patched and turned into JSON. Most
 * tests build an input with the helpers, upsert it through a fresh RepoDb and compare the returned
 * row or the recorded statements; some rows are planted with raw SQL instead. An upsert keeps
 * created_at and the stored texts that the input leaves unset. A social patch loads the row,
 * applies its mode to the given texts, may rebuild the timestamped description and writes with an
 * UPDATE. Statement counts depend on calling clear() before the call under test.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"
#include "repo_test_db.h"
#include "storage/repository/export_repository.h"

namespace hx::storage {
namespace {

using test_db::RepoDb;

// Fills the required fields and leaves the optional ones unset, which the upsert takes as "keep
// what is stored" for texts and signature and as "clear" for clip times. exported_at is a
// parameter because a first insert takes created_at from it and the lists sort by it.
TrovelExportUpsertInput minimal_input(const std::string& id,
                                      const std::string& exported_at = "2026-03-01T10:00:00.000Z") {
  TrovelExportUpsertInput in;
  in.id = id;
  in.clip_index = 1;
  in.format_id = "tiktok";
  in.file_name = id + ".mp4";
  in.relative_path = "exports/" + id + ".mp4";
  in.width = 1080;
  in.height = 1920;
  // More than 32 bits can hold (the unsigned limit is 4294967295), so a narrowed file size would
  // come back changed.
  in.file_size = 5000000000;
  in.exported_at = exported_at;
  return in;
}

// Gives the optional fields non-empty values, so a later minimal upsert shows which ones are kept
// and which are dropped.
TrovelExportUpsertInput full_input(const std::string& id) {
  TrovelExportUpsertInput in = minimal_input(id);
  in.clip_start_sec = 3.0;
  in.clip_end_sec = 13.5;
  in.transcript_plain = "hello there";
  in.transcript_timestamped = "[0:00] hello\n[0:05] there";
  in.social_title = "Title";
  in.social_short_description = "Short";
  in.social_description = "Description";
  in.social_description_timestamped = "[0:00] Description";
  in.social_hashtags = "#a #b";
  in.render_signature = "sig-1";
  return in;
}

// The second-precision part of a timestamp text, for comparing with the clock.
std::string seconds_of(const std::string& stamp) { return stamp.substr(0, 19); }

TEST(ExportRepository, UpsertOfNewIdWithoutOptionals) {
  RepoDb t;
  // The two clock readings bracket the call, and updated_at must lie between them. The comparison
  // uses the first 19 characters, as in "2026-03-01T10:00:00", so it is exact to the second and
  // doesn't depend on how fractions are written.
  const std::string before = time::now_rfc3339();
  auto row = upsert_export(t.db, "p1", minimal_input("e1"));
  const std::string after = time::now_rfc3339();
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->id, "e1");
  EXPECT_EQ(row->project_id, "p1");
  EXPECT_EQ(row->file_size, 5000000000);
  EXPECT_FALSE(row->clip_start_sec);
  EXPECT_FALSE(row->clip_end_sec);
  EXPECT_FALSE(row->render_signature);
  for (const std::string* text :
       {&row->transcript_plain, &row->transcript_timestamped, &row->social_title, &row->social_short_description,
        &row->social_description, &row->social_description_timestamped, &row->social_hashtags}) {
    EXPECT_EQ(*text, "");
  }
  // On a first insert created_at is the input's exported_at; only updated_at comes from the clock.
  EXPECT_EQ(row->created_at, "2026-03-01T10:00:00.000Z");
  EXPECT_TRUE(row->updated_at.ends_with("+00:00")) << row->updated_at;
  EXPECT_GE(seconds_of(row->updated_at), seconds_of(before));
  EXPECT_LE(seconds_of(row->updated_at), seconds_of(after));
}

TEST(ExportRepository, UpsertMergesWithTheStoredRow) {
  RepoDb t;
  auto first = upsert_export(t.db, "p1", full_input("e1"));
  ASSERT_TRUE(first) << first.error().text;

  // Without optional texts: texts and signature stay, clip times go.
  TrovelExportUpsertInput again = minimal_input("e1", "2026-04-01T00:00:00.000Z");
  again.file_size = 7;
  auto second = upsert_export(t.db, "p1", again);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->transcript_plain, "hello there");
  EXPECT_EQ(second->transcript_timestamped, "[0:00] hello\n[0:05] there");
  EXPECT_EQ(second->social_title, "Title");
  EXPECT_EQ(second->social_short_description, "Short");
  EXPECT_EQ(second->social_description, "Description");
  EXPECT_EQ(second->social_description_timestamped, "[0:00] Description");
  EXPECT_EQ(second->social_hashtags, "#a #b");
  EXPECT_EQ(second->render_signature, "sig-1");
  EXPECT_FALSE(second->clip_start_sec);
  EXPECT_FALSE(second->clip_end_sec);
  EXPECT_EQ(second->file_size, 7);
  EXPECT_EQ(second->exported_at, "2026-04-01T00:00:00.000Z");
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_GE(second->updated_at.substr(0, 19), first->updated_at.substr(0, 19));

  // An empty text clears; another project moves the row and keeps created_at.
  TrovelExportUpsertInput third = minimal_input("e1");
  third.social_title = "";
  third.render_signature = "sig-2";
  auto moved = upsert_export(t.db, "p2", third);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->social_title, "");
  // Unset isn't empty: the hashtags weren't given and keep "#a #b", while the title was given as
  // "" and lost "Title".
  EXPECT_EQ(moved->social_hashtags, "#a #b");
  EXPECT_EQ(moved->render_signature, "sig-2");
  EXPECT_EQ(moved->project_id, "p2");
  EXPECT_EQ(moved->created_at, first->created_at);

  // The id alone is the key, so no copy of the row stays behind under "p1".
  auto p1 = list_project_exports(t.db, "p1");
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->empty());
}

TEST(ExportRepository, UpsertIsThreeStatementsAndKeepsAConcurrentCreatedAt) {
  RepoDb t;
  t.clear();
  auto row = upsert_export(t.db, "p1", full_input("e1"));
  ASSERT_TRUE(row) << row.error().text;
  auto statements = t.statements();
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_TRUE(statements[0].starts_with("SELECT")) << statements[0];
  EXPECT_TRUE(statements[1].starts_with("INSERT INTO trovel_exports")) << statements[1];
  EXPECT_NE(statements[1].find("ON CONFLICT (id) DO UPDATE"), std::string::npos);
  // If the conflict clause set created_at from excluded, a writer whose lookup found no row would
  // overwrite the created_at that another writer had stored in the meantime.
  EXPECT_EQ(statements[1].find("created_at = excluded"), std::string::npos);
  EXPECT_TRUE(statements[2].starts_with("SELECT")) << statements[2];

  // The write's own conflict clause keeps a stored created_at.
  ASSERT_TRUE(t.db.execute("UPDATE trovel_exports SET created_at = 'kept' WHERE id = 'e1'"));
  auto again = upsert_export(t.db, "p1", minimal_input("e1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->created_at, "kept");
}

TEST(ExportRepository, ConcurrentUpsertsOfOneIdKeepTheFirstCreatedAt) {
  RepoDb t;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while earlier threads may still be
    // running. t and failures are shared by reference, which works only because the threads are
    // joined before either goes out of scope.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        // exported_at names the writer, so the final created_at shows whose insert came first.
        auto in = minimal_input("same", "writer-" + std::to_string(w));
        if (!upsert_export(t.db, "p" + std::to_string(w), in)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = t.db.query("SELECT created_at FROM trovel_exports");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Which writer gets in first depends on scheduling, so just the prefix is checked. The upsert
  // with "later" must then leave that value alone.
  const std::string created = *(*(*rows)[0].text("created_at"));
  EXPECT_TRUE(created.starts_with("writer-")) << created;
  auto later = upsert_export(t.db, "p9", minimal_input("same", "later"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->created_at, created);
}

TEST(ExportRepository, FindListAndDelete) {
  RepoDb t;
  struct Row {
    const char* id;
    const char* project;
    const char* exported_at;
  };
  // The dates run January, March, February, so neither insertion order nor its reverse matches the
  // newest-first order b, c, a expected below.
  const Row rows[] = {{"a", "p1", "2026-01-01T00:00:00.000Z"},
                      {"b", "p1", "2026-03-01T00:00:00.000Z"},
                      {"c", "p2", "2026-02-01T00:00:00.000Z"}};
  for (const auto& r : rows) ASSERT_TRUE(upsert_export(t.db, r.project, minimal_input(r.id, r.exported_at)));

  auto found = find_export(t.db, "b");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->project_id, "p1");
  // The result has two levels: the outer one says the query worked, the inner one whether a row
  // was found. An unknown id is therefore not an error.
  auto none = find_export(t.db, "zz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto ids = [](const std::vector<TrovelExportModel>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(*list_project_exports(t.db, "p1")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(*list_export_rows(t.db, std::nullopt)), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids(*list_export_rows(t.db, "p2")), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(list_project_exports(t.db, "nothing")->empty());

  t.clear();
  EXPECT_EQ(*delete_export(t.db, {}), 0u);
  EXPECT_TRUE(t.statements().empty());
  const std::vector<std::string> unknown = {"x", "y"};
  EXPECT_EQ(*delete_export(t.db, unknown), 0u);
  // "a" is named twice and "x" doesn't exist. The result counts rows removed, so it is 2 and not
  // 4.
  const std::vector<std::string> some = {"a", "c", "a", "x"};
  EXPECT_EQ(*delete_export(t.db, some), 2u);
  EXPECT_EQ(ids(*list_export_rows(t.db, std::nullopt)), (std::vector<std::string>{"b"}));
}

TEST(ExportRepository, DeleteOfManyIdsIsOneStatement) {
  RepoDb t;
  // More ids than SQLite's default limit on bound parameters.
  const int count = 50000;
  // Seeds the table with one prepared statement in one transaction; going through upsert_export
  // would take three statements per row.
  ASSERT_TRUE(t.db.with_connection([&](sql::Connection& c) -> Status {
    return c.transaction([&](sql::Connection& tx) -> Status {
      // The INSERT has no column list, so its 22 values must follow the table's column order. A
      // new column breaks this text and the one in the unreadable-row test.
      auto stmt = HX_TRY(tx.prepare(
          "INSERT INTO trovel_exports VALUES (?, 'p', 0, 'tiktok', 'f', 'r', 1, 1, 1, NULL, NULL, 'x', '', '', '', "
          "'', '', '', '', NULL, 'c', 'u')"));
      for (int i = 0; i < count; ++i) {
        HX_TRY_STATUS(stmt.bind_text(1, "e" + std::to_string(i)));
        HX_TRY(stmt.step());
        // SQLite refuses to bind values to a statement that has been stepped and not reset, so
        // without this the second round would fail.
        HX_TRY_STATUS(stmt.reset());
      }
      return ok();
    });
  }));
  std::vector<std::string> ids;
  for (int i = 0; i < count; i += 1) ids.push_back("e" + std::to_string(i));
  // One id without a row: 50001 ids go in, and the count that comes back must still be 50000.
  ids.push_back("missing");
  t.clear();
  auto deleted = delete_export(t.db, ids);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(*deleted, static_cast<std::uint64_t>(count));
  EXPECT_EQ(t.statements().size(), 1u);
}

TEST(ExportRepository, ListFailsWholeOnAnUnreadableRow) {
  RepoDb t;
  ASSERT_TRUE(upsert_export(t.db, "p1", minimal_input("good", "2026-05-01")));
  // 2147483648 is one more than a signed 32-bit integer can hold, and it sits in the width column,
  // which the error must name. "good" has the later exported_at and sorts first, yet it isn't
  // returned on its own: one bad row fails the whole list.
  ASSERT_TRUE(t.db.execute(
      "INSERT INTO trovel_exports VALUES ('bad', 'p1', 0, 'tiktok', 'f', 'r', 2147483648, 1, 1, NULL, NULL, "
      "'2026-01-01', '', '', '', '', '', '', '', NULL, 'c', 'u')"));
  auto list = list_project_exports(t.db, "p1");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().text.starts_with("Query Error: ")) << list.error().text;
  EXPECT_NE(list.error().text.find("width"), std::string::npos) << list.error().text;
}

TEST(ExportRepository, JsonForm) {
  RepoDb t;
  auto bare = upsert_export(t.db, "p1", minimal_input("e1"));
  ASSERT_TRUE(bare);
  const std::string text = json::dump(export_to_json(*bare));
  // Compared as a whole text, so key order, key spelling and the null for unset clip times and
  // signature are all fixed. updated_at comes from the clock and is spliced in from the row.
  EXPECT_EQ(text,
            "{\"id\":\"e1\",\"projectId\":\"p1\",\"clipIndex\":1,\"formatId\":\"tiktok\",\"fileName\":\"e1.mp4\","
            "\"relativePath\":\"exports/e1.mp4\",\"width\":1080,\"height\":1920,\"fileSize\":5000000000,"
            "\"clipStartSec\":null,\"clipEndSec\":null,\"exportedAt\":\"2026-03-01T10:00:00.000Z\","
            "\"transcriptPlain\":\"\",\"transcriptTimestamped\":\"\",\"socialTitle\":\"\","
            "\"socialShortDescription\":\"\",\"socialDescription\":\"\",\"socialDescriptionTimestamped\":\"\","
            "\"socialHashtags\":\"\",\"renderSignature\":null,\"createdAt\":\"2026-03-01T10:00:00.000Z\","
            "\"updatedAt\":\"" +
                bare->updated_at + "\"}");

  TrovelExportModel row = *bare;
  // Edits a copy in memory, since the JSON form needs just a row. A whole number keeps its
  // fraction, 3.0 and not 3, and an empty signature stays "" where an unset one is null.
  row.clip_start_sec = 3.0;
  row.clip_end_sec = 0.1;
  row.clip_index = -4;
  row.render_signature = "";
  const std::string with_times = json::dump(export_to_json(row));
  EXPECT_NE(with_times.find("\"clipIndex\":-4,"), std::string::npos);
  EXPECT_NE(with_times.find("\"clipStartSec\":3.0,\"clipEndSec\":0.1,"), std::string::npos) << with_times;
  EXPECT_NE(with_times.find("\"renderSignature\":\"\","), std::string::npos);
  // JSON has no infinity, so it comes out as null, the same as an unset time.
  row.clip_start_sec = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::dump(export_to_json(row)).find("\"clipStartSec\":null,"), std::string::npos);

  const std::vector<TrovelExportModel> rows = {*bare, *bare};
  EXPECT_EQ(json::dump(exports_to_json(rows)), "[" + text + "," + text + "]");
  EXPECT_EQ(json::dump(exports_to_json({})), "[]");
}

// ---- Social patch ----

struct PatchCase {
  // The cases fill this struct by position, so the member order is part of the table: after the
  // patch come five stored texts, two clip times and five expected texts.
  const char* name;
  TrovelExportSocialPatchMode mode;
  TrovelExportSocialPatch patch;
  // The stored texts before the patch, and the clip times.
  std::string title, short_description, description, description_timestamped, hashtags;
  std::optional<double> start, end;
  // The expected texts after it.
  std::string want_title, want_short, want_description, want_timestamped, want_hashtags;
};

TEST(ExportSocialPatch, ModesAndTheTimestampedDescription) {
  using Mode = TrovelExportSocialPatchMode;
  // Sorts its arguments into the patch's member order. short_description comes last here so that
  // it can be left out, yet it is the second member. {} means not given, while "" is a given,
  // empty text.
  auto given = [](std::optional<std::string> title, std::optional<std::string> description,
                  std::optional<std::string> timestamped, std::optional<std::string> hashtags,
                  std::optional<std::string> short_description = std::nullopt) {
    return TrovelExportSocialPatch{std::move(title), std::move(short_description), std::move(description),
                                   std::move(timestamped), std::move(hashtags)};
  };
  // Stamps in a given text are dropped and worked out again: with no transcript and a clip from 0
  // to 10 seconds, "[0:09] Hi\n[0:20] There" becomes "[0:00] Hi\n[0:10] There". In fill_missing
  // mode the stored lines win over "[0:02] ignored", but passing the field still gets them stamped
  // anew. A patch with only a description leaves "[0:03] d" alone, because it builds a timestamped
  // text only where the stored one is blank.
  const PatchCase cases[] = {
      {"fill_missing fills a blank title", Mode::FillMissing, given("New", {}, {}, {}), "   ", "s", "d", "[0:00] d",
       "#h", 0.0, 10.0, "New", "s", "d", "[0:00] d", "#h"},
      {"fill_missing keeps a title with content", Mode::FillMissing, given("New", {}, {}, {}), "Old", "s", "d",
       "[0:00] d", "#h", 0.0, 10.0, "Old", "s", "d", "[0:00] d", "#h"},
      {"fill_missing takes even an empty text into a blank field", Mode::FillMissing, given({}, {}, {}, ""), "T", "s",
       "d", "[0:00] d", " ", 0.0, 10.0, "T", "s", "d", "[0:00] d", ""},
      {"overwrite clears with an empty text", Mode::Overwrite, given({}, {}, {}, "", "S2"), "T", "s", "d", "[0:00] d",
       "#h", 0.0, 10.0, "T", "S2", "d", "[0:00] d", ""},
      {"nothing given changes nothing", Mode::Overwrite, given({}, {}, {}, {}), "T", "s", "d", "[0:00] d", "#h", 0.0,
       10.0, "T", "s", "d", "[0:00] d", "#h"},
      {"a new description keeps a stored timestamped one", Mode::Overwrite, given({}, "x\ny", {}, {}), "T", "s", "d",
       "[0:03] d", "#h", 0.0, 10.0, "T", "s", "x\ny", "[0:03] d", "#h"},
      {"a new description builds a blank timestamped one", Mode::Overwrite, given({}, "x\ny", {}, {}), "T", "s", "d",
       " ", "#h", 0.0, 10.0, "T", "s", "x\ny", "[0:00] x\n[0:10] y", "#h"},
      {"a given timestamped description is re-stamped", Mode::Overwrite, given({}, {}, "[0:09] Hi\n[0:20] There", {}),
       "T", "s", "d", "", "#h", 0.0, 10.0, "T", "s", "d", "[0:00] Hi\n[0:10] There", "#h"},
      {"an empty timestamped description is rebuilt from the description", Mode::Overwrite, given({}, {}, "", {}), "T",
       "s", "one\ntwo", "[0:01] old", "#h", 0.0, 10.0, "T", "s", "one\ntwo", "[0:00] one\n[0:10] two", "#h"},
      {"an empty timestamped description stays empty with a blank description", Mode::Overwrite, given({}, {}, "", {}),
       "T", "s", " ", "[0:01] old", "#h", 0.0, 10.0, "T", "s", " ", "", "#h"},
      {"fill_missing re-stamps the stored timestamped description", Mode::FillMissing,
       given({}, {}, "[0:02] ignored", {}), "T", "s", "d", "[0:07] Kept\n[0:08] Lines", "#h", 0.0, 10.0, "T", "s", "d",
       "[0:00] Kept\n[0:10] Lines", "#h"},
  };
  RepoDb t;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "e" + std::to_string(++n);
    TrovelExportUpsertInput in = minimal_input(id);
    in.social_title = c.title;
    in.social_short_description = c.short_description;
    in.social_description = c.description;
    in.social_description_timestamped = c.description_timestamped;
    in.social_hashtags = c.hashtags;
    in.transcript_timestamped = "";  // stamps come from the clip's duration
    in.clip_start_sec = c.start;
    in.clip_end_sec = c.end;
    in.transcript_plain = "keep";
    ASSERT_TRUE(upsert_export(t.db, "p1", in)) << c.name;
    // Each case must replace this marker, even the one whose patch gives nothing, so a patch that
    // changes no text still moves updated_at.
    ASSERT_TRUE(t.db.execute("UPDATE trovel_exports SET updated_at = 'old' WHERE id = ?", {sql::text(id)}));

    auto row = patch_export_social(t.db, id, c.patch, c.mode);
    ASSERT_TRUE(row) << c.name << ": " << row.error().text;
    EXPECT_EQ(row->social_title, c.want_title) << c.name;
    EXPECT_EQ(row->social_short_description, c.want_short) << c.name;
    EXPECT_EQ(row->social_description, c.want_description) << c.name;
    EXPECT_EQ(row->social_description_timestamped, c.want_timestamped) << c.name;
    EXPECT_EQ(row->social_hashtags, c.want_hashtags) << c.name;
    EXPECT_NE(row->updated_at, "old") << c.name;
    EXPECT_EQ(row->transcript_plain, "keep") << c.name;
    EXPECT_EQ(row->exported_at, "2026-03-01T10:00:00.000Z") << c.name;
  }
}

TEST(ExportSocialPatch, StampsComeFromTheTranscriptAndTheClipDuration) {
  struct Case {
    const char* name;
    std::optional<double> start, end;
    std::string transcript;
    std::string want;
  };
  // With two lines and two transcript stamps each line takes its own, and the 20 second duration
  // isn't used. Without stamps the last line gets the duration, 25 - 5 = 20. Missing times, or an
  // end that isn't later than the start, count as duration 0, so both lines read [0:00].
  const Case cases[] = {
      {"transcript stamps", 5.0, 25.0, "[0:01] a\n[0:04] b", "[0:01] x\n[0:04] y"},
      {"duration is end minus start", 5.0, 25.0, "", "[0:00] x\n[0:20] y"},
      {"no clip times", std::nullopt, std::nullopt, "", "[0:00] x\n[0:00] y"},
      {"only a start", 5.0, std::nullopt, "", "[0:00] x\n[0:00] y"},
      {"end not after start", 25.0, 25.0, "", "[0:00] x\n[0:00] y"},
  };
  RepoDb t;
  for (const auto& c : cases) {
    TrovelExportUpsertInput in = minimal_input(c.name);
    in.clip_start_sec = c.start;
    in.clip_end_sec = c.end;
    in.transcript_timestamped = c.transcript;
    ASSERT_TRUE(upsert_export(t.db, "p1", in));
    // These new rows have no timestamped description yet, so giving only a plain one is enough to
    // have it built.
    TrovelExportSocialPatch patch;
    patch.social_description = "x\ny";
    auto row = patch_export_social(t.db, c.name, patch, TrovelExportSocialPatchMode::Overwrite);
    ASSERT_TRUE(row) << row.error().text;
    EXPECT_EQ(row->social_description_timestamped, c.want) << c.name;
  }
}

TEST(ExportSocialPatch, UnknownExportAndStatements) {
  RepoDb t;
  t.clear();
  TrovelExportSocialPatch patch;
  patch.social_title = "T";
  auto missing = patch_export_social(t.db, "nope", patch, TrovelExportSocialPatchMode::Overwrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Export not found: nope");
  ASSERT_EQ(t.statements().size(), 1u);  // the lookup; nothing written

  ASSERT_TRUE(upsert_export(t.db, "p1", minimal_input("e1")));
  t.clear();
  ASSERT_TRUE(patch_export_social(t.db, "e1", patch, TrovelExportSocialPatchMode::Overwrite));
  auto statements = t.statements();
  ASSERT_EQ(statements.size(), 3u);
  // The write is an UPDATE and not an upsert, so a patch can't create a row.
  EXPECT_TRUE(statements[1].starts_with("UPDATE trovel_exports SET social_title"));
}

TEST(ExportSocialPatch, ReadingThePatchAndTheMode) {
  // null and a missing key both read as not given, while "" is kept as a given text. Unknown keys
  // are skipped, and "social_title" is one of them, so the title stays "T".
  auto patch = read_export_social_patch(*json::parse(
      R"({"socialTitle":"T","socialDescription":null,"socialHashtags":"","other":[1],"social_title":"x"})"));
  ASSERT_TRUE(patch) << patch.error().text;
  EXPECT_EQ(patch->social_title, "T");
  EXPECT_FALSE(patch->social_description);
  EXPECT_EQ(patch->social_hashtags, "");
  EXPECT_FALSE(patch->social_short_description);
  EXPECT_EQ(read_export_social_patch(*json::parse(R"({"socialTitle":1})")).error().text,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_export_social_patch(*json::parse("[]")).error().text,
            "invalid type: sequence, expected struct TrovelExportSocialPatch");

  struct Case {
    const char* text;
    std::optional<TrovelExportSocialPatchMode> mode;
    const char* error;
  };
  // A mode is a bare string or a map with one key and a null value. Names are matched exactly, so
  // "fillMissing" and "Overwrite" are unknown, and a map with no key or two keys is refused.
  const Case cases[] = {
      {R"("overwrite")", TrovelExportSocialPatchMode::Overwrite, ""},
      {R"("fill_missing")", TrovelExportSocialPatchMode::FillMissing, ""},
      {R"({"fill_missing":null})", TrovelExportSocialPatchMode::FillMissing, ""},
      {R"("fillMissing")", std::nullopt, "unknown variant `fillMissing`, expected `overwrite` or `fill_missing`"},
      {R"("Overwrite")", std::nullopt, "unknown variant `Overwrite`, expected `overwrite` or `fill_missing`"},
      {R"({"fill_missing":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"overwrite":null,"fill_missing":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto mode = read_export_social_patch_mode(*json::parse(c.text));
    if (c.mode) {
      ASSERT_TRUE(mode) << c.text << ": " << mode.error().text;
      EXPECT_EQ(*mode, *c.mode) << c.text;
    } else {
      ASSERT_FALSE(mode) << c.text;
      EXPECT_EQ(mode.error().text, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace hx::storage
