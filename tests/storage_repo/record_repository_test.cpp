/*
 * Checks put_record and get_record against a real database from RepoDb: a JSON payload is stored
 * as text under a namespace and a key, then read back. The tests look at the raw row as well as
 * the returned value, so the stored format is fixed too. Results come in two layers: the outer one
 * tells whether the database call worked, the inner one whether a record exists.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "repo_test_db.h"
#include "storage/repository/record_repository.h"

namespace hx::storage {
namespace {

using test_db::RepoDb;

// The column name is joined into the SQL because names can't be bound as parameters. A failed
// query also gives `<no row>`, and a failed column read gives `<null>`.
std::string stored_text(RepoDb& t, const std::string& ns, const std::string& key, const char* column) {
  auto row =
      t.db.query_one(std::string("SELECT ") + column + " FROM local_records WHERE namespace = ? AND record_key = ?",
                     {sql::text(ns), sql::text(key)});
  if (!row || !*row) return "<no row>";
  auto v = (*row)->text(column);
  return v && *v ? **v : "<null>";
}

TEST(RecordRepository, GetOfAnAbsentRecordIsNone) {
  RepoDb t;
  auto got = get_record(t.db, "trovel-clips", "p1:ai");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(*got);
}

TEST(RecordRepository, PutStoresCompactSortedJsonAndGetReadsIt) {
  RepoDb t;
  // Keys are out of order at each level, so the stored text shows that sorting reaches objects
  // inside arrays, while the array's own order stays.
  auto payload = *json::parse(R"({"b":1,"a":{"z":[3,1,{"y":true,"x":null}],"c":"é"}})");
  auto put = put_record(t.db, "ns", "k", std::nullopt, payload);
  ASSERT_TRUE(put) << put.error().text;
  EXPECT_EQ(*put, payload);
  EXPECT_EQ(stored_text(t, "ns", "k", "payload_json"), R"({"a":{"c":"é","z":[3,1,{"x":null,"y":true}]},"b":1})");
  auto got = get_record(t.db, "ns", "k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(json::dump(**got), R"({"a":{"c":"é","z":[3,1,{"x":null,"y":true}]},"b":1})");
  EXPECT_EQ(stored_text(t, "ns", "k", "project_id"), "<null>");
  EXPECT_TRUE(stored_text(t, "ns", "k", "updated_at").ends_with("+00:00"));
}

TEST(RecordRepository, PayloadsOfEveryKindRoundTrip) {
  RepoDb t;
  struct Case {
    const char* key;
    const char* json;
  };
  // These texts are already compact, so the stored column can be compared with the input directly.
  const Case cases[] = {{"null", "null"},  {"array", "[2,1]"}, {"string", "\"s\""},
                        {"number", "1.5"}, {"bool", "false"},  {"object", "{}"}};
  for (const auto& c : cases) {
    auto payload = *json::parse(c.json);
    ASSERT_TRUE(put_record(t.db, "kinds", c.key, std::nullopt, payload)) << c.key;
    EXPECT_EQ(stored_text(t, "kinds", c.key, "payload_json"), c.json) << c.key;
    auto got = get_record(t.db, "kinds", c.key);
    ASSERT_TRUE(got && *got) << c.key;  // a stored null is present
    EXPECT_EQ(**got, payload) << c.key;
  }
}

TEST(RecordRepository, SecondPutReplacesAndKeysAreExact) {
  RepoDb t;
  // The project must exist before a record can link to it, or the put fails.
  t.add_project("p1", "One");
  ASSERT_TRUE(put_record(t.db, "trovel-clips", "p1:ai", "p1", *json::parse("[1]")));
  EXPECT_EQ(stored_text(t, "trovel-clips", "p1:ai", "project_id"), "p1");
  // Putting without a project clears the earlier link instead of keeping it.
  ASSERT_TRUE(put_record(t.db, "trovel-clips", "p1:ai", std::nullopt, *json::parse("[2]")));
  EXPECT_EQ(stored_text(t, "trovel-clips", "p1:ai", "project_id"), "<null>");
  EXPECT_EQ(stored_text(t, "trovel-clips", "p1:ai", "payload_json"), "[2]");
  auto count = t.db.query("SELECT * FROM local_records");
  EXPECT_EQ(count->size(), 1u);

  for (const char* key : {"P1:AI", "p1:ai ", ""}) {
    auto got = get_record(t.db, "trovel-clips", key);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << "[" << key << "]";
  }
  // An empty namespace and key are valid and name a record of their own.
  ASSERT_TRUE(put_record(t.db, "", "", std::nullopt, *json::parse("7")));
  auto empty = get_record(t.db, "", "");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, 7);
}

TEST(RecordRepository, ErrorsOfTheDatabaseAreReturned) {
  RepoDb t;
  // The record's project link must name a project.
  auto put = put_record(t.db, "ns", "k", "no-such-project", *json::parse("1"));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().text.starts_with("Query Error: ")) << put.error().text;
  // The refused put must leave no row behind.
  EXPECT_FALSE(*get_record(t.db, "ns", "k"));

  // Written past put_record, to get a payload that is not JSON into the table.
  ASSERT_TRUE(
      t.db.execute("INSERT INTO local_records VALUES ('ns', 'bad', NULL, 'not json', '2026-01-01T00:00:00+00:00')"));
  auto bad = get_record(t.db, "ns", "bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("payload_json"), std::string::npos) << bad.error().text;
}

}  // namespace
}  // namespace hx::storage
