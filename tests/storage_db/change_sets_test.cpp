/*
 * Exercises the per-column accessors of the storage change sets, whose cells pair a value with a
 * state: Set, Unchanged or NotSet. The first test contrasts taking a cell, which empties it, with
 * getting it, which leaves it in place. The second writes values through the setters and checks
 * that a mismatch is reported and changes nothing. No database is involved; every change set is a
 * local object.
 */
#include <gtest/gtest.h>

#include "storage/models/change_sets.h"

namespace hx::storage {
namespace {

TEST(ChangeSets, TakeMovesOutGetCopies) {
  LocalRecordChangeSet r;
  r.record_key = ColumnCell<std::string>::set("k");
  auto first = local_record_active_take(r, LocalRecordColumn::RecordKey);
  EXPECT_EQ(first.state, CellState::Set);
  EXPECT_EQ(first.value, ColumnValue::text("k"));
  // The first take left the cell NotSet, so a second one finds nothing, just as for a column that
  // was never filled.
  EXPECT_EQ(local_record_active_take(r, LocalRecordColumn::RecordKey).state, CellState::NotSet);
  EXPECT_EQ(local_record_active_take(r, LocalRecordColumn::ProjectId).state, CellState::NotSet);
  EXPECT_FALSE(r.project_id.is_set());

  LocalProjectChangeSet p;
  p.id = ColumnCell<std::string>::unchanged("p1");
  p.payload_json = ColumnCell<json::Json>::set(json::Json{{"a", 1}});
  p.description = ColumnCell<std::optional<std::string>>::set(std::nullopt);
  // Two reads must agree and leave the cell's state alone, which a take would not.
  auto id1 = local_project_active_get(p, LocalProjectColumn::Id);
  auto id2 = local_project_active_get(p, LocalProjectColumn::Id);
  EXPECT_EQ(id1.state, CellState::Unchanged);
  EXPECT_EQ(id1, id2);
  EXPECT_EQ(p.id.state, CellState::Unchanged);
  auto payload = local_project_active_get(p, LocalProjectColumn::PayloadJson);
  // Clearing the cell after the read shows that `payload` holds its own copy.
  p.payload_json = ColumnCell<json::Json>{};
  EXPECT_EQ(payload.value, ColumnValue::json(json::Json{{"a", 1}}));  // independent of the change set
  auto description = local_project_active_get(p, LocalProjectColumn::Description);
  // Setting a column to null is different from not setting it: the state is Set, and the null
  // still carries the column's kind.
  EXPECT_EQ(description.state, CellState::Set);
  EXPECT_TRUE(description.value->is_null());
  EXPECT_EQ(description.value->kind, ColumnValue::Kind::Text);
  // A JSON null is a payload, not a null value.
  p.payload_json = ColumnCell<json::Json>::set(json::Json(nullptr));
  EXPECT_FALSE(local_project_active_take(p, LocalProjectColumn::PayloadJson).value->is_null());

  TrovelExportChangeSet e;
  e.clip_start_sec = ColumnCell<std::optional<double>>::unchanged(std::nullopt);
  // Five billion does not fit in 32 bits, so a narrowed size would fail the comparison below.
  e.file_size = ColumnCell<std::int64_t>::set(5'000'000'000);
  auto start = trovel_export_active_get(e, TrovelExportColumn::ClipStartSec);
  EXPECT_EQ(start.state, CellState::Unchanged);
  EXPECT_EQ(start.value, ColumnValue::real(std::nullopt));
  EXPECT_EQ(trovel_export_active_take(e, TrovelExportColumn::FileSize).value, ColumnValue::int64(5'000'000'000));
}

TEST(ChangeSets, SetChecksTheValueFitsTheColumn) {
  struct Case {
    const char* what;
    TrovelOwnerColumn column;
    ColumnValue value;
    bool fits;
  };
  // A null has a type too: a null text fits the nullable avatar_url, a null double does not, and
  // name takes no null at all.
  const Case owner_cases[] = {
      {"null into name", TrovelOwnerColumn::Name, ColumnValue::text(std::nullopt), false},
      {"text into name", TrovelOwnerColumn::Name, ColumnValue::text("Ada"), true},
      {"null into avatar_url", TrovelOwnerColumn::AvatarUrl, ColumnValue::text(std::nullopt), true},
      {"text into avatar_url", TrovelOwnerColumn::AvatarUrl, ColumnValue::text("http://a"), true},
      {"integer into avatar_url", TrovelOwnerColumn::AvatarUrl, ColumnValue::int64(1), false},
      {"null double into avatar_url", TrovelOwnerColumn::AvatarUrl, ColumnValue::real(std::nullopt), false},
  };
  for (const auto& c : owner_cases) {
    TrovelOwnerChangeSet o;
    // Both cells start as Unchanged with a known value, so a refused write that still touched the
    // state or the value would show.
    o.name = ColumnCell<std::string>::unchanged("before");
    o.avatar_url = ColumnCell<std::optional<std::string>>::unchanged("before");
    auto r = trovel_owner_active_set(o, c.column, c.value);
    EXPECT_EQ(r.has_value(), c.fits) << c.what;
    auto cell = get(o, c.column);
    if (c.fits) {
      EXPECT_EQ(cell.state, CellState::Set) << c.what;
      EXPECT_EQ(cell.value, c.value) << c.what;
    } else {
      EXPECT_EQ(r.error().text, "Type Error: Value type mismatch") << c.what;
      EXPECT_EQ(cell.state, CellState::Unchanged) << c.what;
      EXPECT_EQ(cell.value, ColumnValue::text("before")) << c.what;
    }
  }
  TrovelOwnerChannelChangeSet ch;
  auto mismatch = trovel_owner_channel_active_set(ch, TrovelOwnerChannelColumn::Platform, ColumnValue::int64(1));
  // Stops the test here on an unexpected success, because the next line reads the error.
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "Type Error: Value type mismatch");
  ASSERT_TRUE(trovel_owner_channel_active_set(ch, TrovelOwnerChannelColumn::Id, ColumnValue::text("c1")));
  EXPECT_EQ(trovel_owner_channel_active_get(ch, TrovelOwnerChannelColumn::Id).value, ColumnValue::text("c1"));
  TrovelExportPublishChangeSet pub;
  // A new change set has its columns NotSet, so nothing counts as written until a cell is
  // assigned.
  EXPECT_EQ(export_publish_active_get(pub, TrovelExportPublishColumn::WatchUrl).state, CellState::NotSet);
  pub.status = ColumnCell<std::string>::set("pending");
  EXPECT_EQ(export_publish_active_take(pub, TrovelExportPublishColumn::Status).value, ColumnValue::text("pending"));
}

}  // namespace
}  // namespace hx::storage
