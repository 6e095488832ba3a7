/*
 * Drives the channel repository against a real SQLite file and checks what it returns and what it
 * stores. Every test that touches storage builds its own TestDb, so rows do not carry over between
 * tests. Inputs are assembled by channel() and saved with upsert_owner_channel, then read back
 * through list_owner_channels, its shorthand platforms(), or raw SQL. Raw UPDATEs plant known
 * timestamps between two calls, which makes a kept or rewritten value visible.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/uuid.h"
#include "owner_test_db.h"
#include "storage/repository/export_map_repository.h"
#include "storage/repository/owner_channel_repository.h"
#include "storage/repository/owner_repository.h"

namespace hx::storage {
namespace {

using owners_test::TestDb;

// The braces fill the struct by position, so this parameter order has to match the field order of
// TrovelOwnerChannelUpsertInput. Four of the five values are strings, and swapping two of them
// would still compile.
TrovelOwnerChannelUpsertInput channel(std::optional<std::string> id, std::string owner, std::string platform,
                                      std::string external = "ext", std::string display = "Name") {
  return {std::move(id), std::move(owner), std::move(platform), std::move(external), std::move(display)};
}

// Keeps the order of the listing, so callers check sorting as well as content. A failed listing is
// recorded as a test failure and yields an empty vector, which keeps a caller that expects no
// platforms from passing by accident.
std::vector<std::string> platforms(const Database& db, const std::string& owner) {
  std::vector<std::string> out;
  auto listed = list_owner_channels(db, owner);
  EXPECT_TRUE(listed) << listed.error().text;
  if (listed) {
    for (const auto& c : *listed) out.push_back(c.platform);
  }
  return out;
}

TEST(OwnerChannelRepository, InputReaderMessages) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The first row shows that a null id reads as no id and that the unknown key `x` is ignored.
  const Case cases[] = {
      {R"({"ownerId":"o","platform":"p","externalId":"e","displayName":"d","id":null,"x":1})", ""},
      {R"({"ownerId":"o","platform":"p","externalId":"e"})", "missing field `displayName`"},
      {R"({"ownerId":"o","platform":"p","externalId":null,"displayName":"d"})",
       "invalid type: null, expected a string"},
      {R"({"platform":"p","externalId":"e","displayName":"d"})", "missing field `ownerId`"},
      {R"({"ownerId":"o","platform":"p","externalId":"e","displayName":"d","id":1})",
       "invalid type: integer `1`, expected a string"},
      {"[]", "invalid type: sequence, expected struct TrovelOwnerChannelUpsertInput"},
  };
  for (const auto& c : cases) {
    auto in = read_owner_channel_upsert_input(*json::parse(c.json));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(in) << c.json << ": " << in.error().text;
      EXPECT_EQ(*in, channel(std::nullopt, "o", "p", "e", "d"));
    } else {
      ASSERT_FALSE(in) << c.json;
      EXPECT_EQ(in.error().text, c.error) << c.json;
    }
  }
}

TEST(OwnerChannelRepository, OneChannelPerOwnerAndPlatform) {
  TestDb t;
  auto first = upsert_owner_channel(t.db, channel(std::nullopt, "A", "youtube", "e1", "One"));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(is_uuid_text(first->id));
  EXPECT_EQ(first->created_at, first->updated_at);

  // Two saves in quick succession could get the same timestamp. With planted values, a surviving
  // `c0` proves that creation time is kept, and a vanished `u0` proves that the update time is
  // written anew.
  ASSERT_TRUE(t.db.execute("UPDATE trovel_owner_channels SET created_at = 'c0', updated_at = 'u0'"));
  // Owner and platform pick the row to update. The id passed here differs from the stored one and
  // is dropped, while external id and display name are replaced.
  auto second = upsert_owner_channel(t.db, channel("other-id", "A", "youtube", "e2", "Two"));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, "c0");
  EXPECT_NE(second->updated_at, "u0");
  EXPECT_EQ(second->external_id, "e2");
  EXPECT_EQ(second->display_name, "Two");
  auto listed = list_owner_channels(t.db, "A");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *second);

  // Platforms and owners are compared exactly.
  ASSERT_TRUE(upsert_owner_channel(t.db, channel(std::nullopt, "A", "YouTube")));
  ASSERT_TRUE(upsert_owner_channel(t.db, channel(std::nullopt, "a", "youtube")));
  // Platforms sort by byte value: `Y` is 0x59 and `y` is 0x79, so `YouTube` comes first.
  EXPECT_EQ(platforms(t.db, "A"), (std::vector<std::string>{"YouTube", "youtube"}));
  EXPECT_EQ(platforms(t.db, "a"), (std::vector<std::string>{"youtube"}));
}

TEST(OwnerChannelRepository, IdsOfNewChannels) {
  TestDb t;
  struct Case {
    std::optional<std::string> id;
    const char* platform;
    const char* stored;  // empty: a fresh UUID
  };
  // An id of nothing but white space counts as absent. One with other characters is stored
  // untrimmed, so `p4` keeps the spaces around `abc`.
  const Case cases[] = {{std::nullopt, "p1", ""}, {"", "p2", ""}, {"  \t", "p3", ""}, {" abc ", "p4", " abc "}};
  for (const auto& c : cases) {
    auto stored = upsert_owner_channel(t.db, channel(c.id, "o", c.platform));
    ASSERT_TRUE(stored) << c.platform << ": " << stored.error().text;
    if (std::string(c.stored).empty()) {
      EXPECT_TRUE(is_uuid_text(stored->id)) << c.platform;
    } else {
      EXPECT_EQ(stored->id, c.stored);
    }
  }
  // Moving a channel to another platform by its id is a second insert of
  // that id: the constraint refuses it and the channel stays as it was.
  auto moved = upsert_owner_channel(t.db, channel(" abc ", "o", "p5", "x", "y"));
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().text.find("UNIQUE constraint failed"), std::string::npos) << moved.error().text;
  EXPECT_EQ(t.text("SELECT platform AS v FROM trovel_owner_channels WHERE id = ?", " abc "), "p4");
  // One row each for p1 to p4; the refused p5 leaves nothing behind.
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM trovel_owner_channels"), 4);
}

TEST(OwnerChannelRepository, ListOrderDeleteAndCounts) {
  TestDb t;
  EXPECT_TRUE(platforms(t.db, "o").empty());
  ASSERT_TRUE(upsert_owner(t.db, TrovelOwnerUpsertInput{.id = "o", .name = "A"}));
  // The ids are derived from the platform, as in `tiktok-id`, so that the delete and the UPDATE
  // below can address single rows.
  for (const char* p : {"youtube", "Twitter", "tiktok"})
    ASSERT_TRUE(upsert_owner_channel(t.db, channel(std::string(p) + "-id", "o", p)));
  // No owner row exists for this id, yet its channel is stored and listed. It must not show up in
  // the list or count of `o`.
  ASSERT_TRUE(upsert_owner_channel(t.db, channel(std::nullopt, "nobody-has-this-owner", "youtube")));
  EXPECT_EQ(platforms(t.db, "o"), (std::vector<std::string>{"Twitter", "tiktok", "youtube"}));
  EXPECT_EQ(platforms(t.db, "nobody-has-this-owner"), (std::vector<std::string>{"youtube"}));
  EXPECT_EQ(owner_counts(t.db, "o")->channel_count, 3);

  // Deleting an unknown id succeeds without touching a row, so the two deletes together lower the
  // count from 3 to 2.
  ASSERT_TRUE(delete_owner_channel(t.db, "unknown"));
  ASSERT_TRUE(delete_owner_channel(t.db, "tiktok-id"));
  EXPECT_EQ(platforms(t.db, "o"), (std::vector<std::string>{"Twitter", "youtube"}));
  EXPECT_EQ(owner_counts(t.db, "o")->channel_count, 2);

  // Fixed timestamps allow the JSON to be compared as exact text. The row is taken with back()
  // because `youtube` sorts last.
  ASSERT_TRUE(
      t.db.execute("UPDATE trovel_owner_channels SET created_at = 'c', updated_at = 'u' WHERE id = 'youtube-id'"));
  auto listed = list_owner_channels(t.db, "o");
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::dump(owner_channel_to_json(listed->back())),
            R"({"id":"youtube-id","ownerId":"o","platform":"youtube","externalId":"ext","displayName":"Name",)"
            R"("createdAt":"c","updatedAt":"u"})");
}

}  // namespace
}  // namespace hx::storage
