/*
 * Checks the functions that turn a SQL row into a model struct, and the JSON written from those
 * structs. Each test builds its rows with SELECTs of literals, so it can leave out a column, make
 * it NULL or give it the wrong storage class without any table. The row goes to a *_from_row
 * reader, and the test looks at the fields or at the exact error text. The readers look columns up
 * by name, with an optional prefix, and tell three failures apart: no column of the model has a
 * value, a required one is missing, or a value does not decode.
 */
#include <gtest/gtest.h>

#include "storage/models/entities.h"
#include "storage/sqlite/connection.h"
#include "support/test_support.h"

namespace hx::storage {
namespace {

// Rows are made by real SELECTs, so names, NULLs and storage classes are SQLite's own.
class Readers : public ::testing::Test {
 protected:
  // Each test gets a fresh database file. The connection comes out of a result that can fail, so
  // conn_ starts empty and is filled by a move.
  void SetUp() override {
    auto c = sql::Connection::open(dir_ / "r.sqlite3");
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
  }
  // Runs a SELECT that must give a row and returns a copy of that row. The two checks differ: r is
  // false when the statement fails, *r is empty when it runs but yields nothing.
  sql::Row row(const std::string& select) {
    auto r = conn_->query_one(select);
    EXPECT_TRUE(r && *r) << select << (r ? "" : r.error().text);
    return **r;
  }
  // Declared before conn_ so that it is destroyed after it: the connection is closed while its
  // directory still exists.
  test::TempDir dir_;
  std::optional<sql::Connection> conn_;
};

// One valid value for each of the 22 export columns, so a test needs to name only what it changes.
// The three columns that may be absent are NULL here, and file_size is above the 32-bit range on
// purpose.
const char* kExportCols =
    "'e1' AS id, 'p1' AS project_id, 0 AS clip_index, 'tiktok' AS format_id, 'a.mp4' AS file_name, "
    "'exports/a.mp4' AS relative_path, 1080 AS width, 1920 AS height, 5000000000 AS file_size, "
    "NULL AS clip_start_sec, NULL AS clip_end_sec, '2025-01-01T00:00:00.000Z' AS exported_at, '' AS "
    "transcript_plain, '' AS transcript_timestamped, '' AS social_title, '' AS social_short_description, '' AS "
    "social_description, '' AS social_description_timestamped, '' AS social_hashtags, NULL AS render_signature, "
    "'c' AS created_at, 'u' AS updated_at";

// Builds a full export row with some columns replaced. For "NULL AS width" the row holds width
// twice, first NULL and later 1080, and the reader sees the NULL.
std::string export_select(std::string overrides) {
  // Later columns of the same name are ignored by the lookup, so overrides go first.
  return "SELECT " + (overrides.empty() ? "" : overrides + ", ") + kExportCols;
}

TEST_F(Readers, ExportReadsOptionalColumnsAsAbsentAndKeepsWideSizes) {
  auto e = trovel_export_model_from_row(row(export_select("")), "");
  ASSERT_TRUE(e) << e.error().text;
  // 5000000000 does not fit 32 bits, so a narrower field or read would show here.
  EXPECT_EQ(e->file_size, 5'000'000'000);
  EXPECT_EQ(e->clip_start_sec, std::nullopt);
  EXPECT_EQ(e->render_signature, std::nullopt);
  // An empty text is a value and stays distinct from NULL.
  EXPECT_EQ(e->transcript_plain, "");
  auto j = to_json(*e);
  // All 22 columns appear as keys; absent values are written as null and are not dropped.
  EXPECT_EQ(j.size(), 22u);
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_TRUE(j["clipStartSec"].is_null());
  EXPECT_TRUE(j["renderSignature"].is_null());
  // The first 40 characters reach just past the key clipIndex, which pins both the key order and
  // the camel case names.
  EXPECT_EQ(json::dump(j).substr(0, 40), R"({"id":"e1","projectId":"p1","clipIndex":)");
  // A select without render_signature still reads.
  auto without = trovel_export_model_from_row(
      row("SELECT id, project_id, clip_index, format_id, file_name, relative_path, width, height, file_size, "
          "exported_at, transcript_plain, transcript_timestamped, social_title, social_short_description, "
          "social_description, social_description_timestamped, social_hashtags, created_at, updated_at FROM (" +
          export_select("") + ")"));
  // The inner select has all columns and the outer one passes on 19, leaving out render_signature
  // and both clip times. A column that is not there thus reads like one that is NULL.
  ASSERT_TRUE(without) << without.error().text;
}

TEST_F(Readers, ExportFailures) {
  struct Case {
    std::string overrides;
    std::string error;
  };
  // The second case has two missing columns and names the first. 2147483648 is one above the
  // 32-bit maximum. 1920.0 is a REAL, refused although its value is whole. x'00' is a blob where
  // text is expected. A NULL is a Type Error, a value that cannot be decoded a Query Error.
  const Case cases[] = {
      {"NULL AS width", "Type Error: Missing value for column 'width'"},
      {"NULL AS file_name, NULL AS width", "Type Error: Missing value for column 'file_name'"},
      {"2147483648 AS height", "Query Error: error occurred while decoding column \"height\""},
      {"1920.0 AS width", "Query Error: error occurred while decoding column \"width\""},
      {"x'00' AS format_id", "Query Error: error occurred while decoding column \"format_id\""},
  };
  for (const auto& c : cases) {
    auto e = trovel_export_model_from_row(row(export_select(c.overrides)));
    ASSERT_FALSE(e) << c.overrides;
    EXPECT_TRUE(e.error().text.starts_with(c.error)) << c.overrides << " -> " << e.error().text;
  }
  // The outermost 32-bit values must still read, so the limit refused above lies exactly one step
  // further.
  auto edge = trovel_export_model_from_row(row(export_select("2147483647 AS height, -2147483648 AS clip_index")));
  ASSERT_TRUE(edge) << edge.error().text;
  EXPECT_EQ(edge->height, 2147483647);
  // The minimum is written as a subtraction because 2147483648 without its sign does not fit an
  // int.
  EXPECT_EQ(edge->clip_index, -2147483647 - 1);
}

// When every column of the model is NULL or not in the row, the readers report the whole model as
// null and do not name a first missing column. "SELECT 1 AS other" shows that a column the model
// does not know does not count as a value.
TEST_F(Readers, AllAbsentIsTheNullModelError) {
  const std::string null_text =
      "Type Error: A null value was encountered while decoding All fields of nested model are null";
  EXPECT_EQ(local_project_model_from_row(row("SELECT NULL AS id, NULL AS name")).error().text, null_text);
  EXPECT_EQ(local_record_model_from_row(row("SELECT 1 AS other")).error().text, null_text);
  EXPECT_EQ(trovel_owner_model_from_row(row("SELECT NULL AS id, NULL AS name, NULL AS avatar_url, NULL AS notes, "
                                            "NULL AS created_at, NULL AS updated_at"))
                .error()
                .text,
            null_text);
  EXPECT_EQ(trovel_owner_channel_model_from_row(row("SELECT NULL AS id")).error().text, null_text);
  EXPECT_EQ(trovel_export_publish_model_from_row(row("SELECT NULL AS status")).error().text, null_text);
  EXPECT_EQ(trovel_export_model_from_row(row("SELECT NULL AS id")).error().text, null_text);
}

// As soon as one column has a value, the error names the first required column without one, in the
// order of the model's fields and not of the select. The owner case with both id and name NULL
// must say id.
TEST_F(Readers, FirstMissingRequiredColumnInDeclarationOrder) {
  struct Case {
    const char* table;
    std::string select;
    std::string missing;
  };
  // All required project columns but id. The case below that uses it therefore misses the very
  // first field while the rest have values.
  const std::string project =
      "'halvex-local-workspace-v1' AS owner_id, 'P' AS name, 'trovel' AS project_type, '{}' AS payload_json, "
      "'c' AS created_at, 'u' AS updated_at";
  const Case cases[] = {
      {"project",
       "SELECT 'p' AS id, 'o' AS owner_id, 'n' AS name, '{}' AS payload_json, 'c' AS created_at, "
       "'u' AS updated_at",
       "project_type"},
      {"project", "SELECT " + project, "id"},
      {"record", "SELECT 'ns' AS namespace, 'k' AS record_key, 'u' AS updated_at", "payload_json"},
      {"record", "SELECT 'ns' AS namespace, 'k' AS record_key, NULL AS payload_json, 'u' AS updated_at",
       "payload_json"},
      {"owner", "SELECT NULL AS id, NULL AS name, '' AS notes, 'c' AS created_at, 'u' AS updated_at", "id"},
      {"owner", "SELECT 'o' AS id, NULL AS name, '' AS notes, 'c' AS created_at, 'u' AS updated_at", "name"},
      {"channel",
       "SELECT 'c' AS id, 'o' AS owner_id, 'yt' AS platform, 'x' AS external_id, 'c' AS created_at, "
       "'u' AS updated_at",
       "display_name"},
      {"publish",
       "SELECT 'p' AS id, NULL AS export_id, NULL AS platform, 's' AS status, 'c' AS created_at, "
       "'u' AS updated_at",
       "export_id"},
      {"publish", "SELECT 'p' AS id, 'e' AS export_id, 'yt' AS platform, 'c' AS created_at, 'u' AS updated_at",
       "status"},
  };
  for (const auto& c : cases) {
    const sql::Row r = row(c.select);
    std::string error;
    const std::string table = c.table;
    // The table word picks the reader. A word that matches none would leave error empty and fail
    // the comparison below.
    if (table == "project") error = local_project_model_from_row(r).error().text;
    if (table == "record") error = local_record_model_from_row(r).error().text;
    if (table == "owner") error = trovel_owner_model_from_row(r).error().text;
    if (table == "channel") error = trovel_owner_channel_model_from_row(r).error().text;
    if (table == "publish") error = trovel_export_publish_model_from_row(r).error().text;
    EXPECT_EQ(error, "Type Error: Missing value for column '" + c.missing + "'") << c.select;
  }
}

TEST_F(Readers, OptionalColumnsPayloadsAndPrefixes) {
  // The payload is the JSON text null, which is a value: it parses to a JSON null and satisfies
  // the required column, unlike an SQL NULL. The unknown column extra is ignored.
  auto rec = local_record_model_from_row(
      row("SELECT 'ns' AS namespace, 'k' AS record_key, NULL AS project_id, 'null' AS payload_json, "
          "'u' AS updated_at, 7 AS extra"));
  ASSERT_TRUE(rec) << rec.error().text;
  EXPECT_EQ(rec->project_id, std::nullopt);
  EXPECT_TRUE(rec->payload_json.is_null());

  // The columns come in reverse order, which must not matter for a lookup by name, and the payload
  // ends with a newline, which the JSON reading accepts.
  auto arr = local_record_model_from_row(
      row("SELECT 'u' AS updated_at, '[1]' || char(10) AS payload_json, 'k' AS record_key, 'ns' AS namespace"));
  ASSERT_TRUE(arr) << arr.error().text;
  EXPECT_EQ(arr->payload_json, json::Json::array({1}));

  // Anything but white space after the JSON value is an error, so '[1] x' does not read as [1].
  auto bad = local_record_model_from_row(
      row("SELECT 'ns' AS namespace, 'k' AS record_key, '[1] x' AS payload_json, 'u' AS updated_at"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("Query Error: ")) << bad.error().text;

  auto owner =
      trovel_owner_model_from_row(row("SELECT 'o' AS id, 'N' AS name, '' AS notes, 'c' AS created_at, "
                                      "'u' AS updated_at"));
  ASSERT_TRUE(owner);
  // avatar_url is not in the select at all and still reads as absent without an error.
  EXPECT_EQ(owner->avatar_url, std::nullopt);
  EXPECT_EQ(owner->notes, "");
  EXPECT_EQ(json::dump(to_json(*owner)),
            R"({"id":"o","name":"N","avatarUrl":null,"notes":"","createdAt":"c","updatedAt":"u"})");

  // With a prefix only the prefixed columns count, and messages name the bare column.
  const auto prefixed =
      row("SELECT 'x' AS id, 'o' AS t_id, 'o' AS t_owner_id, 'yt' AS t_platform, 'e' AS t_external_id, "
          "'c' AS t_created_at, 'u' AS t_updated_at, 'D' AS display_name");
  // The row has a display_name but no t_display_name. A fallback to the bare name would hide the
  // gap, so the error must appear.
  EXPECT_EQ(trovel_owner_channel_model_from_row(prefixed, "t_").error().text,
            "Type Error: Missing value for column 'display_name'");
  auto ch = trovel_owner_channel_model_from_row(
      row("SELECT 'c1' AS t_id, 'o' AS t_owner_id, 'yt' AS t_platform, 'e' AS t_external_id, 'D' AS "
          "t_display_name, 'c' AS t_created_at, 'u' AS t_updated_at"),
      "t_");
  ASSERT_TRUE(ch) << ch.error().text;
  EXPECT_EQ(
      json::dump(to_json(*ch)),
      R"({"id":"c1","ownerId":"o","platform":"yt","externalId":"e","displayName":"D","createdAt":"c","updatedAt":"u"})");

  auto pub = trovel_export_publish_model_from_row(
      row("SELECT 'p' AS id, 'e' AS export_id, 'yt' AS platform, 'pending' AS status, '' AS job_id, "
          "'c' AS created_at, 'u' AS updated_at"));
  ASSERT_TRUE(pub);
  // An empty job_id stays an empty text; watch_url, which the select lacks, is absent. In the JSON
  // below the first becomes "" and the second null.
  EXPECT_EQ(pub->job_id, std::optional<std::string>(""));
  EXPECT_EQ(pub->watch_url, std::nullopt);
  EXPECT_EQ(json::dump(to_json(*pub)),
            R"({"id":"p","exportId":"e","platform":"yt","status":"pending","jobId":"","externalId":null,)"
            R"("watchUrl":null,"errorMessage":null,"publishedAt":null,"createdAt":"c","updatedAt":"u"})");
}

}  // namespace
}  // namespace hx::storage
