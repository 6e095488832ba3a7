/*
 * Exercises the publish-record upsert, its delete and its input reader. An upsert goes from the
 * input struct through a lookup by export id and platform, one write and a read-back, and the
 * returned row is compared with what should be stored. RepoDb records the SQL it runs, so a test
 * calls clear() before the step whose statements it counts. The last test uses no database: it
 * feeds parsed JSON to the reader and compares error texts word for word.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/uuid.h"
#include "repo_test_db.h"
#include "storage/repository/export_publish_repository.h"

namespace hx::storage {
namespace {

using test_db::RepoDb;

TrovelExportPublishUpsertInput input(const std::string& export_id, const std::string& platform,
                                     const std::string& status) {
  TrovelExportPublishUpsertInput in;
  in.export_id = export_id;
  in.platform = platform;
  in.status = status;
  return in;
}

// A failed query also gives 0. The callers expect 1 or 4 rows, so a failure here can't pass
// unnoticed.
std::size_t count_rows(RepoDb& t) {
  auto rows = t.db.query("SELECT id FROM trovel_export_publishes");
  return rows ? rows->size() : 0;
}

TEST(ExportPublishRepository, StatusIsNormalisedAndPublishedAtFollowsIt) {
  struct Case {
    const char* status;
    std::optional<std::string> published_at;
    const char* stored_status;
    // "now": the call's own timestamp; empty: NULL; else that text.
    const char* want_published_at;
  };
  // Matching is exact: "Succeeded" and " failed" aren't recognised and are stored as "pending". A
  // publish time survives only with "succeeded", so "failed" with a time ends as NULL, and
  // "succeeded" without one gets the time of the call.
  const Case cases[] = {
      {"succeeded", std::nullopt, "succeeded", "now"},
      {"succeeded", "2026-01-01T00:00:00Z", "succeeded", "2026-01-01T00:00:00Z"},
      {"Succeeded", "2026-01-01T00:00:00Z", "pending", ""},
      {"failed", "2026-01-01T00:00:00Z", "failed", ""},
      {" failed", std::nullopt, "pending", ""},
      {"", std::nullopt, "pending", ""},
      {"pending", "x", "pending", ""},
  };
  RepoDb t;
  int n = 0;
  for (const auto& c : cases) {
    // A new export id per case makes each upsert an insert. Reusing one id would update the
    // earlier row, and the check that created_at equals updated_at could fail.
    auto in = input("e" + std::to_string(++n), "tiktok", c.status);
    in.published_at = c.published_at;
    auto row = upsert_export_publish(t.db, in);
    ASSERT_TRUE(row) << c.status << ": " << row.error().text;
    EXPECT_EQ(row->status, c.stored_status) << c.status;
    const std::string want = c.want_published_at;
    if (want == "now") {
      // The clock can't be predicted, so the value is compared with the row's own updated_at: both
      // columns must carry one timestamp.
      EXPECT_EQ(row->published_at, row->updated_at) << c.status;
    } else if (want.empty()) {
      EXPECT_FALSE(row->published_at) << c.status;
    } else {
      EXPECT_EQ(row->published_at, want) << c.status;
    }
    EXPECT_TRUE(is_uuid_text(row->id)) << row->id;
    EXPECT_EQ(row->created_at, row->updated_at);
    EXPECT_TRUE(row->updated_at.ends_with("+00:00"));
  }
}

TEST(ExportPublishRepository, SecondUpsertUpdatesTheNewestRowOfThePair) {
  RepoDb t;
  auto first = input("e1", "tiktok", "succeeded");
  first.job_id = "job-1";
  first.external_id = "ext";
  first.watch_url = "https://example.invalid/v";
  auto a = upsert_export_publish(t.db, first);
  ASSERT_TRUE(a) << a.error().text;
  // Markers that no clock would produce: "c0" must survive the second upsert, "2020" must not.
  ASSERT_TRUE(t.db.execute("UPDATE trovel_export_publishes SET created_at = 'c0', updated_at = '2020'"));

  auto second = input("e1", "tiktok", "failed");
  second.error_message = "quota";
  t.clear();
  auto b = upsert_export_publish(t.db, second);
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(t.statements().size(), 3u);  // lookup, write, read-back
  EXPECT_EQ(b->id, a->id);
  EXPECT_EQ(b->created_at, "c0");
  EXPECT_EQ(b->status, "failed");
  // The second input left these unset, and that writes NULL over "job-1", "ext" and the URL. The
  // upsert replaces the optional fields and doesn't merge them with the stored ones.
  EXPECT_FALSE(b->job_id);
  EXPECT_FALSE(b->external_id);
  EXPECT_FALSE(b->watch_url);
  EXPECT_EQ(b->error_message, "quota");
  EXPECT_FALSE(b->published_at);
  EXPECT_NE(b->updated_at, "2020");
  EXPECT_EQ(count_rows(t), 1u);

  // Another platform, or one differing in letter case, is another row; so is an unknown export.
  auto other = upsert_export_publish(t.db, input("e1", "youtube", "pending"));
  auto cased = upsert_export_publish(t.db, input("e1", "TikTok", "pending"));
  auto unknown = upsert_export_publish(t.db, input("no-such-export", "tiktok", "pending"));
  ASSERT_TRUE(other && cased && unknown);
  EXPECT_NE(other->id, a->id);
  EXPECT_NE(cased->id, a->id);
  EXPECT_EQ(count_rows(t), 4u);
}

TEST(ExportPublishRepository, OnlyTheMostRecentlyUpdatedDuplicateChanges) {
  RepoDb t;
  // Inserted directly, because two upserts of one pair would end in a single row. updated_at
  // decides between the duplicates: February beats January, so "new" becomes failed and "old"
  // keeps its status and time.
  t.add_publish("old", "e1", "tiktok", "succeeded", "2026-01-01T00:00:00+00:00");
  t.add_publish("new", "e1", "tiktok", "pending", "2026-02-01T00:00:00+00:00");
  auto row = upsert_export_publish(t.db, input("e1", "tiktok", "failed"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, "new");
  auto old = t.db.query_one("SELECT status, updated_at FROM trovel_export_publishes WHERE id = 'old'");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ(*(*old)->text("status"), "succeeded");
  EXPECT_EQ(*(*old)->text("updated_at"), "2026-01-01T00:00:00+00:00");
}

TEST(ExportPublishRepository, DeletePublishesOfExports) {
  RepoDb t;
  t.add_publish("1", "e1", "tiktok", "pending", "a");
  t.add_publish("2", "e1", "youtube", "pending", "a");
  t.add_publish("3", "e2", "tiktok", "pending", "a");
  t.add_publish("4", "e3", "tiktok", "pending", "a");
  t.clear();
  EXPECT_EQ(*delete_export_publishes(t.db, {}), 0u);
  EXPECT_TRUE(t.statements().empty());
  const std::vector<std::string> none = {"x"};
  EXPECT_EQ(*delete_export_publishes(t.db, none), 0u);
  // "e1" owns two rows, "e2" one and "x" none, so the result is 3 deleted rows, not a count of
  // ids; the row of "e3" remains.
  const std::vector<std::string> two = {"e1", "e2", "x"};
  EXPECT_EQ(*delete_export_publishes(t.db, two), 3u);
  EXPECT_EQ(count_rows(t), 1u);
}

TEST(ExportPublishRepository, ReadingTheInput) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // Objects may omit optional keys and carry unknown ones. Arrays are positional and need exactly
  // 8 elements, with null for the gaps, so 3 or 9 fail. An empty platform is accepted here, while
  // null is refused because it isn't a string.
  const Case cases[] = {
      {R"({"exportId":"e","platform":"","status":"x","jobId":null,"unknown":{"a":1}})", ""},
      {R"(["e","tiktok","succeeded","j",null,null,null,"2026"])", ""},
      {R"({"exportId":"e","status":"x"})", "missing field `platform`"},
      {R"({"exportId":"e","platform":"p","status":"x","watchUrl":5})", "invalid type: integer `5`, expected a string"},
      {R"({"exportId":"e","platform":null,"status":"x"})", "invalid type: null, expected a string"},
      {R"(["e","tiktok","succeeded"])",
       "invalid length 3, expected struct TrovelExportPublishUpsertInput with 8 elements"},
      {R"(["e","tiktok","succeeded",null,null,null,null,null,null])",
       "invalid length 9, expected struct TrovelExportPublishUpsertInput with 8 elements"},
      {R"("e")", "invalid type: string \"e\", expected struct TrovelExportPublishUpsertInput"},
      {R"(null)", "invalid type: null, expected struct TrovelExportPublishUpsertInput"},
  };
  for (const auto& c : cases) {
    auto in = read_export_publish_upsert_input(*json::parse(c.text));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(in) << c.text << ": " << in.error().text;
      EXPECT_EQ(in->export_id, "e");
    } else {
      ASSERT_FALSE(in) << c.text;
      EXPECT_EQ(in.error().text, c.error) << c.text;
    }
  }
  auto array =
      read_export_publish_upsert_input(*json::parse(R"(["e","tiktok","succeeded","j",null,null,null,"2026"])"));
  EXPECT_EQ(array->job_id, "j");
  EXPECT_EQ(array->published_at, "2026");
  EXPECT_FALSE(array->external_id);
  // A key given twice is refused by the strict parser before any reading.
  EXPECT_TRUE(json::parse(R"({"exportId":"a","exportId":"b"})").error().text.starts_with("duplicate field `exportId`"));
}

}  // namespace
}  // namespace hx::storage
