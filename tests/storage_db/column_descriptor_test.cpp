/*
 * Checks that what is written to a table through its column descriptors comes back equal through
 * its row reader. The fixture opens a new SQLite file and creates the registered tables, and one
 * shared helper inserts a model, selects the row and compares. The test feeds that helper full and
 * sparse models of the tables, so that absent values and empty strings are covered as well as
 * filled ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/models/column_ops.h"
#include "storage/models/entities.h"
#include "storage/repository/query_util.h"
#include "storage/sqlite/connection.h"
#include "support/test_support.h"

namespace hx::storage {
namespace {

// Every table is created from its table model in a fresh file; a row model is
// written with the values the column list binds and read back with the
// table's reader, so the model, the binding, the table model and the reader
// must agree on every column's name, order and type.
class ColumnLists : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can use `conn_` without
  // checking it.
  void SetUp() override {
    auto c = sql::Connection::open(dir_ / "c.sqlite3");
    ASSERT_TRUE(c) << c.error().text;
    conn_.emplace(std::move(*c));
    for (const auto& table : table_registry()) ASSERT_TRUE(conn_->execute(create_table_sql(table))) << table.name;
  }

  // Names, placeholders and bound values come from the same descriptor array, so position i means
  // the same column in all three. `what` labels the failure messages, since many models go through
  // this one function.
  template <class M, std::size_t N, class Reader>
  void round_trip(std::string_view table, const std::array<ColumnDescriptor<M>, N>& descriptors, const M& model,
                  Reader reader, const char* what) {
    const auto names = column_names_of(descriptors);
    const std::string insert = "INSERT INTO " + std::string(table) + " (" + repo::column_names(names) + ") VALUES (" +
                               repo::placeholders(N) + ")";
    const auto values = row_values(model, descriptors);
    ASSERT_TRUE(conn_->execute(insert, values)) << what;
    // A table can already hold rows from earlier calls; the highest rowid is the row just
    // inserted.
    auto row = conn_->query_one("SELECT " + repo::select_list(table, names) + " FROM " + std::string(table) +
                                " ORDER BY rowid DESC LIMIT 1");
    // The first check is that the query ran, the second that it found a row, which is why the
    // reader gets a double dereference.
    ASSERT_TRUE(row && *row) << what;
    auto read = reader(**row, "");
    ASSERT_TRUE(read) << what << ": " << read.error().text;
    EXPECT_EQ(*read, model) << what;
  }

  // Members are destroyed in reverse order, so the connection goes before the folder its file is
  // in. It is optional because it can only be opened in SetUp.
  test::TempDir dir_;
  std::optional<sql::Connection> conn_;
};

TEST_F(ColumnLists, EveryTableRoundTripsItsRowModel) {
  // No two fields share a value, so a reader that swaps two columns of the same type fails the
  // comparison. The file size is beyond 32 bits to catch narrowing.
  TrovelExportModel full{"e1",    "p1",  -7,   "tiktok", "a.mp4",    "exports/a.mp4", 1080,    1920,   5'000'000'000,
                         1.25,    90.5,  "t0", "plain",  "[0:00] x", "title",         "short", "desc", "[0:01] desc",
                         "#a #b", "sig", "c",  "u"};
  // The reset fields have to come back as absent, while the cleared title has to come back as an
  // empty string.
  TrovelExportModel sparse = full;
  sparse.id = "e2";
  sparse.clip_start_sec.reset();
  sparse.clip_end_sec.reset();
  sparse.render_signature.reset();
  sparse.social_title.clear();
  round_trip(kTrovelExportsTable, kTrovelExportColumnDescriptors, full, trovel_export_model_from_row, "export");
  round_trip(kTrovelExportsTable, kTrovelExportColumnDescriptors, sparse, trovel_export_model_from_row,
             "sparse export");

  TrovelExportPublishModel publish{"pub1",      "e1",   "youtube", "succeeded", "job", "ext",
                                   "https://w", "oops", "t1",      "c",         "u"};
  TrovelExportPublishModel pending{"pub2", "e1", "tiktok", "pending", {}, {}, {}, {}, {}, "c", "u"};
  round_trip(kTrovelExportPublishesTable, kTrovelExportPublishColumnDescriptors, publish,
             trovel_export_publish_model_from_row, "publish");
  round_trip(kTrovelExportPublishesTable, kTrovelExportPublishColumnDescriptors, pending,
             trovel_export_publish_model_from_row, "pending publish");

  round_trip(kTrovelOwnersTable, kTrovelOwnerColumnDescriptors,
             TrovelOwnerModel{"o1", "Ada", "https://a", "n", "c", "u"}, trovel_owner_model_from_row, "owner");
  // Has an absent avatar next to an empty string, which must stay distinct on the way back.
  round_trip(kTrovelOwnersTable, kTrovelOwnerColumnDescriptors, TrovelOwnerModel{"o2", "Bo", {}, "", "c", "u"},
             trovel_owner_model_from_row, "owner without avatar");
  round_trip(kTrovelOwnerChannelsTable, kTrovelOwnerChannelColumnDescriptors,
             TrovelOwnerChannelModel{"ch1", "o1", "youtube", "UC1", "Ada's", "c", "u"},
             trovel_owner_channel_model_from_row, "channel");

  // The nested payload is compared as a JSON value, so its structure has to survive storage and
  // not just its presence.
  LocalProjectModel project{"p1", "w", "Name", "about", "studio", json::Json{{"id", "p1"}, {"nested", {1, 2}}},
                            "c",  "u", "o1"};
  round_trip(kLocalProjectsTable, kLocalProjectColumnDescriptors, project, local_project_model_from_row, "project");
  // The record's member `namespace_` is the column "namespace".
  round_trip(kLocalRecordsTable, kLocalRecordColumnDescriptors,
             LocalRecordModel{"ns", "k", "p1", json::Json::array({true, nullptr, "x"}), "u"},
             local_record_model_from_row, "record");
  // Pairs an absent project with a payload that is JSON null, which the reader has to return as a
  // JSON value.
  round_trip(kLocalRecordsTable, kLocalRecordColumnDescriptors,
             LocalRecordModel{"ns", "k2", {}, json::Json(nullptr), "u"}, local_record_model_from_row,
             "record without project");
  round_trip(kSchemaMigrationsTable, kSchemaMigrationColumnDescriptors, SchemaMigrationModel{2'000'000'000, "t"},
             schema_migration_model_from_row, "migration");
}

}  // namespace
}  // namespace hx::storage
