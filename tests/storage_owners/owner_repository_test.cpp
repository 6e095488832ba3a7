/*
 * Takes owners through creation, update, listing, project assignment and deletion, then reads the
 * outcome back from the repository and from the tables. JSON literals pass through input() into
 * upsert_owner, so the reader's distinction between an absent and a null field takes part in the
 * update tests. Channels and projects are planted with TestDb's raw helpers, which can link them
 * to owners that do not exist. Timestamps are often forced to kOld or a single letter first, so
 * that a later write shows up or JSON can be compared as text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/uuid.h"
#include "owner_test_db.h"
#include "storage/repository/owner_repository.h"

namespace hx::storage {
namespace {

using owners_test::ProjectRow;
using owners_test::TestDb;

// A time long past, in the same text form the repository writes. Whatever stamps the current time
// must then differ from it.
constexpr const char* kOld = "2020-01-01T00:00:00+00:00";

// Returns a value, so the fatal ASSERT macros cannot be used here. A document the reader refuses
// is recorded as a failure and replaced by an empty input.
TrovelOwnerUpsertInput input(const char* json) {
  auto value = json::parse(json);
  EXPECT_TRUE(value) << json;
  auto in = read_owner_upsert_input(*value);
  EXPECT_TRUE(in) << json << ": " << in.error().text;
  return in ? *in : TrovelOwnerUpsertInput{};
}

// The length check pins the 36-character form with hyphens. The search for A to F then rules out
// upper-case hex digits, which is_uuid_text alone is not relied on to reject.
bool is_lower_uuid(const std::string& id) {
  return is_uuid_text(id) && id.size() == 36 && id.find_first_of("ABCDEF") == std::string::npos;
}

TEST(OwnerRepository, InputReaderMessages) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // A null name is a type error, not a missing field. The row with only `notes` set to 1 has two
  // faults, and the wrong type is reported ahead of the missing name.
  const Case cases[] = {
      {R"({"name":"A"})", ""},
      {R"({"name":"","id":null,"avatarUrl":null,"notes":null,"extra":{"x":1}})", ""},
      {R"({"id":"x"})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":3})", "invalid type: integer `3`, expected a string"},
      {R"({"name":"A","notes":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"name":"A","avatarUrl":[]})", "invalid type: sequence, expected a string"},
      {R"({"notes":1})", "invalid type: integer `1`, expected a string"},
      {R"("A")", "invalid type: string \"A\", expected struct TrovelOwnerUpsertInput"},
  };
  for (const auto& c : cases) {
    auto in = read_owner_upsert_input(*json::parse(c.json));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(in) << c.json << ": " << in.error().text;
    } else {
      ASSERT_FALSE(in) << c.json;
      EXPECT_EQ(in.error().text, c.error) << c.json;
    }
  }
  // Absent avatar, explicit null and the snake_case key (ignored) stay apart.
  EXPECT_EQ(input(R"({"name":"A"})").avatar_url, std::nullopt);
  EXPECT_EQ(input(R"({"name":"A","avatar_url":"u"})").avatar_url, std::nullopt);
  // `std::in_place` builds an outer optional that holds an empty inner one, meaning the avatar was
  // given as null. A plain `std::nullopt` would be the outer level, meaning it was not given at
  // all.
  EXPECT_EQ(input(R"({"name":"A","avatarUrl":null})").avatar_url,
            std::optional<std::optional<std::string>>(std::in_place));
  EXPECT_EQ(input(R"({"name":"A","avatarUrl":"u"})").avatar_url, std::optional<std::optional<std::string>>("u"));
}

TEST(OwnerRepository, NewOwnersGetAFreshUuidUnlessTheIdHoldsMoreThanWhiteSpace) {
  TestDb t;
  for (const char* json : {R"({"name":"A"})", R"({"name":"A","id":null})", R"({"name":"A","id":""})",
                           R"({"name":"A","id":"   "})", R"({"name":"A","id":"\u00a0\t\u2003"})"}) {
    auto owner = upsert_owner(t.db, input(json));
    ASSERT_TRUE(owner) << json << ": " << owner.error().text;
    EXPECT_TRUE(is_lower_uuid(owner->owner.id)) << json << ": " << owner->owner.id;
    EXPECT_EQ(owner->owner.created_at, owner->owner.updated_at);
    EXPECT_TRUE(owner->owner.created_at.ends_with("+00:00"));
    EXPECT_EQ(owner->owner.notes, "");
    EXPECT_EQ(owner->owner.avatar_url, std::nullopt);
    EXPECT_EQ(owner->channel_count, 0);
    EXPECT_EQ(owner->project_count, 0);
  }
  // A single visible character is enough to keep the id, and its surrounding spaces are stored
  // with it. An empty name is accepted too.
  auto spaced = upsert_owner(t.db, input(R"({"name":"","id":" x "})"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->owner.id, " x ");
  EXPECT_EQ(spaced->owner.name, "");
  EXPECT_EQ(t.text("SELECT name AS v FROM trovel_owners WHERE id = ?", " x "), "");
  // A missing owner is a successful result holding an empty optional, so the call and its content
  // are checked separately. The lookup does not trim either: `x` does not find ` x `.
  auto plain = get_owner(t.db, "x");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
}

TEST(OwnerRepository, UpdatesKeepCreationNotesAndAvatarUnlessGiven) {
  TestDb t;
  ASSERT_TRUE(upsert_owner(t.db, input(R"({"id":"o","name":"A","avatarUrl":"a1","notes":"n1"})")));
  ASSERT_TRUE(
      t.db.execute("UPDATE trovel_owners SET created_at = ?, updated_at = ?", {sql::text(kOld), sql::text(kOld)}));
  struct Step {
    const char* json;
    std::optional<std::string> avatar;
    const char* notes;
  };
  // The steps build on each other, each starting from the row the previous one left. Null means
  // different things per field: in the third step null notes keep `n2`, while in the fifth a null
  // avatar clears `a2`. Notes are emptied with an empty string, and an empty avatar string is
  // stored as such, distinct from null.
  const Step steps[] = {
      {R"({"id":"o","name":"B"})", "a1", "n1"},  // the home page's save: id, name, notes
      {R"({"id":"o","name":"B","notes":"n2"})", "a1", "n2"},
      {R"({"id":"o","name":"B","notes":null,"avatarUrl":"a2"})", "a2", "n2"},
      {R"({"id":"o","name":"B","avatar_url":"ignored"})", "a2", "n2"},
      {R"({"id":"o","name":"C","notes":"","avatarUrl":null})", std::nullopt, ""},
      {R"({"id":"o","name":"C","avatarUrl":""})", "", ""},
  };
  for (const auto& s : steps) {
    auto owner = upsert_owner(t.db, input(s.json));
    ASSERT_TRUE(owner) << s.json << ": " << owner.error().text;
    EXPECT_EQ(owner->owner.avatar_url, s.avatar) << s.json;
    EXPECT_EQ(owner->owner.notes, s.notes) << s.json;
    EXPECT_EQ(owner->owner.created_at, kOld) << s.json;
    EXPECT_NE(owner->owner.updated_at, kOld) << s.json;
    // The returned owner could be right while the table is not, so the stored creation time is
    // read as well.
    EXPECT_EQ(t.text("SELECT created_at AS v FROM trovel_owners WHERE id = ?", "o"), kOld);
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM trovel_owners"), 1);
}

TEST(OwnerRepository, CountsAndJsonForm) {
  TestDb t;
  ASSERT_TRUE(upsert_owner(t.db, input(R"({"id":"o","name":"Ann"})")));
  // Only `c1` and `c2` belong to `o`, which gives a channel count of 2.
  t.add_channel("c1", "o", "youtube");
  t.add_channel("c2", "o", "tiktok");
  t.add_channel("c3", "other", "youtube");
  // `p1` and `p2` count although their type and workspace differ. `p3` has no owner and `p4` names
  // `O`, which is another id because case matters, so the project count is 2.
  t.add_project({.id = "p1", .name = "n", .trovel_owner_id = "o"});
  t.add_project({.id = "p2", .name = "n", .project_type = "x", .owner_id = "w2", .trovel_owner_id = "o"});
  t.add_project({.id = "p3", .name = "n"});
  t.add_project({.id = "p4", .name = "n", .trovel_owner_id = "O"});
  auto counts = owner_counts(t.db, "o");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->channel_count, 2);
  EXPECT_EQ(counts->project_count, 2);

  ASSERT_TRUE(t.db.execute("UPDATE trovel_owners SET created_at = 'c', updated_at = 'u'"));
  auto owner = get_owner(t.db, "o");
  // The first test covers a failed query, the second an owner that was not found; both must hold
  // before the double dereference below.
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ(json::dump(owner_to_json(**owner)),
            R"({"id":"o","name":"Ann","avatarUrl":null,"notes":"","createdAt":"c","updatedAt":"u",)"
            R"("channelCount":2,"projectCount":2})");
  auto upper = get_owner(t.db, "O");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(*upper);
}

TEST(OwnerRepository, ListOrdersByNameBytes) {
  TestDb t;
  // Ids and insertion order both disagree with the expected result. By bytes `B` is 66, `a` is 97
  // and `b` is 98, hence Bob, alice, bob.
  for (const char* json :
       {R"({"id":"1","name":"bob"})", R"({"id":"2","name":"Bob"})", R"({"id":"3","name":"alice"})"}) {
    ASSERT_TRUE(upsert_owner(t.db, input(json)));
  }
  t.add_channel("c", "3", "youtube");
  auto owners = list_owners(t.db);
  ASSERT_TRUE(owners) << owners.error().text;
  std::vector<std::string> names;
  for (const auto& o : *owners) names.push_back(o.owner.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bob", "alice", "bob"}));
  // The channel was given to id `3`, which is alice at index 1, so counts have to travel with
  // their own owner.
  EXPECT_EQ((*owners)[1].channel_count, 1);
  TestDb empty;
  auto none = list_owners(empty.db);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(OwnerRepository, SetProjectOwnerChecksTheOwnerBeforeTheProject) {
  TestDb t;
  ASSERT_TRUE(upsert_owner(t.db, input(R"({"id":"o","name":"A"})")));
  // The project starts out linked to an owner that has no row and carries an old update time, so
  // any write by a refused call would show in one of the two columns.
  t.add_project({.id = "p", .name = "n", .updated_at = kOld, .trovel_owner_id = "before"});
  struct Case {
    const char* project;
    std::optional<std::string> owner;
    const char* error;
  };
  // In the first row both ids are unknown and the owner's error wins, so the owner is looked up
  // first. No owner at all skips that lookup and reaches the project check. An empty string does
  // not skip it, and ` o` is not trimmed to `o`.
  const Case cases[] = {
      {"missing", "nobody", "Owner not found"},
      {"p", "nobody", "Owner not found"},
      {"p", "", "Owner not found"},
      {"p", " o", "Owner not found"},
      {"missing", std::nullopt, "Project not found"},
      {"missing", "o", "Project not found"},
  };
  for (const auto& c : cases) {
    // The view points into the string inside `cases`, which outlives the call. Building it from a
    // value_or() result would leave it pointing at a destroyed temporary.
    std::optional<std::string_view> owner;
    if (c.owner) owner = *c.owner;
    auto set = set_project_owner(t.db, c.project, owner);
    ASSERT_FALSE(set) << c.project << " " << c.owner.value_or("<none>");
    EXPECT_EQ(set.error().text, c.error) << c.project << " " << c.owner.value_or("<none>");
    // Nothing written.
    EXPECT_EQ(t.text("SELECT trovel_owner_id AS v FROM local_projects WHERE id = ?", "p"), "before");
    EXPECT_EQ(t.text("SELECT updated_at AS v FROM local_projects WHERE id = ?", "p"), kOld);
  }

  ASSERT_TRUE(set_project_owner(t.db, "p", "o"));
  // value_or turns a failed call into no owner, so an error fails the comparison instead of being
  // dereferenced.
  EXPECT_EQ(get_project_owner(t.db, "p").value_or(std::nullopt), std::optional<std::string>("o"));
  const std::string first = t.text("SELECT updated_at AS v FROM local_projects WHERE id = ?", "p");
  EXPECT_NE(first, kOld);

  // Winding the time back again shows that unlinking stamps the project on its own, apart from the
  // stamp left by linking.
  ASSERT_TRUE(t.db.execute("UPDATE local_projects SET updated_at = ?", {sql::text(kOld)}));
  ASSERT_TRUE(set_project_owner(t.db, "p", std::nullopt));
  EXPECT_EQ(t.text("SELECT trovel_owner_id AS v FROM local_projects WHERE id = ?", "p"), "<null>");
  EXPECT_NE(t.text("SELECT updated_at AS v FROM local_projects WHERE id = ?", "p"), kOld);

  // A project without an owner and a project that does not exist give the same answer, so callers
  // cannot tell the two apart by this call.
  for (const char* project : {"p", "missing"}) {
    auto owner = get_project_owner(t.db, project);
    ASSERT_TRUE(owner) << project;
    EXPECT_EQ(*owner, std::nullopt) << project;
  }
}

TEST(OwnerRepository, DeleteRefusesWhileProjectsAreAssigned) {
  TestDb t;
  ASSERT_TRUE(upsert_owner(t.db, input(R"({"id":"o","name":"A"})")));
  ASSERT_TRUE(upsert_owner(t.db, input(R"({"id":"keep","name":"B"})")));
  for (const char* platform : {"youtube", "tiktok", "twitter"})
    t.add_channel(std::string("o-") + platform, "o", platform);
  t.add_channel("keep-yt", "keep", "youtube");
  // The type is deliberately not the default: a project of any type blocks the deletion.
  t.add_project({.id = "p", .name = "n", .project_type = "other", .trovel_owner_id = "o"});

  auto refused = delete_owner(t.db, "o");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Cannot delete owner while projects are still assigned");
  // A refused deletion must leave the channels in place too, not just the owner row.
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM trovel_owner_channels WHERE owner_id = 'o'"), 3);
  ASSERT_TRUE(get_owner(t.db, "o").value_or(std::nullopt));

  // Once its last project is unlinked, the owner can go, and its three channels go with it.
  ASSERT_TRUE(set_project_owner(t.db, "p", std::nullopt));
  ASSERT_TRUE(delete_owner(t.db, "o"));
  EXPECT_FALSE(get_owner(t.db, "o").value_or(std::nullopt));
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM trovel_owner_channels WHERE owner_id = 'o'"), 0);
  // What remains is `keep-yt`, so the deletion was limited to the channels of `o`.
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM trovel_owner_channels"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM trovel_owners"), 1);

  // An unknown owner: nothing to delete, no failure; stray channels of that id go.
  t.add_channel("stray", "ghost", "youtube");
  ASSERT_TRUE(delete_owner(t.db, "ghost"));
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM trovel_owner_channels"), 1);
}

}  // namespace
}  // namespace hx::storage
