/*
 * Exercises the commands for owners, their channels and the link between a project and its owner.
 * Owners and channels are stored through the commands, while projects go in by direct SQL, which
 * lets a test set the owner column itself. Generated ids and the current time cannot be known
 * ahead, so the tests either compare only the text around them or overwrite the time columns with
 * 'c' and 'u' before comparing whole answers. Counts taken by SQL confirm that refused calls
 * stored nothing.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "db_command_fixture.h"

namespace hx::commands {
namespace {

using test_support::parse;

class OwnerCommands : public test_support::DbCommandFixture {
 protected:
  // Inserts a project row without the put command. json_owner fills trovel_owner_id, and nullptr
  // leaves it NULL, meaning unassigned. Both arguments are spliced into the SQL text, so they must
  // not contain a single quote. For example, project("p1", "id-alice") stores "Name p1" assigned
  // to id-alice.
  void project(const char* id, const char* json_owner = nullptr) {
    std::string sql =
        "INSERT INTO local_projects (id, owner_id, name, project_type, payload_json, created_at, updated_at, "
        "trovel_owner_id) VALUES ('" +
        std::string(id) + "', 'halvex-local-workspace-v1', 'Name " + id + "', 'trovel', '{}', 'c', 'u', " +
        (json_owner ? "'" + std::string(json_owner) + "'" : std::string("NULL")) + ")";
    exec(sql);
  }
  // Answers one field of an owner as JSON text, so a string keeps its quotes and a null reads as
  // null without them; expected values must be written the same way. If the get fails, the answer
  // is "<error> " and the text.
  std::string owner_field(const char* owner_id, const char* field) {
    auto r = call("trovel_owner_get", {{"ownerId", owner_id}});
    if (!r) return "<error> " + r.error().text;
    return json::dump(r->json().at(field));
  }
};

TEST_F(OwnerCommands, UpsertAnswersTheStoredOwner) {
  auto created = call("trovel_owner_upsert", {{"owner", {{"name", "Ann"}}}});
  ASSERT_TRUE(created) << created.error().text;
  const std::string text = created->text();
  const auto owner = created->json();
  // No id was sent, so the command must make one.
  EXPECT_TRUE(is_uuid_text(owner.at("id").get<std::string>()));
  EXPECT_EQ(owner.at("createdAt"), owner.at("updatedAt"));
  // The two timestamps in the middle depend on the clock, so the text is checked up to notes and
  // again from channelCount on. The key order here is a fixed one, not the sorted order of project
  // payloads.
  const std::string prefix =
      R"({"id":")" + owner.at("id").get<std::string>() + R"(","name":"Ann","avatarUrl":null,"notes":"",)";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with(R"(,"channelCount":0,"projectCount":0})")) << text;

  struct Case {
    json::Json args;
    const char* error;
  };
  // A null name counts as a wrong type, not as a missing field, and notes may be left out but not
  // be a number.
  const Case errors[] = {
      {json::Json::object(),
       "invalid args `owner` for command `trovel_owner_upsert`: command trovel_owner_upsert missing required key "
       "owner"},
      {{{"owner", {{"id", "x"}}}}, "invalid args `owner` for command `trovel_owner_upsert`: missing field `name`"},
      {{{"owner", {{"name", nullptr}}}},
       "invalid args `owner` for command `trovel_owner_upsert`: invalid type: null, expected a string"},
      {{{"owner", {{"name", "A"}, {"notes", 1}}}},
       "invalid args `owner` for command `trovel_owner_upsert`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : errors) EXPECT_EQ(error("trovel_owner_upsert", c.args), c.error) << c.args.dump();
  // Only Ann is stored; none of the four refused calls added a row.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM trovel_owners"), 1);
}

// An upsert with a known id tells an absent avatarUrl from a null one: absent keeps the stored
// value, null clears it. A client that does not know about avatars can therefore save an owner
// without losing the picture.
TEST_F(OwnerCommands, SavingFromTheHomePageKeepsTheAvatar) {
  ASSERT_TRUE(call("trovel_owner_upsert",
                   {{"owner", {{"id", "o"}, {"name", "Ann"}, {"avatarUrl", "https://a/1.png"}, {"notes", "n"}}}}));
  ASSERT_TRUE(call("trovel_owner_upsert", {{"owner", {{"id", "o"}, {"name", "Anna"}, {"notes", "m"}}}}));
  EXPECT_EQ(owner_field("o", "avatarUrl"), R"("https://a/1.png")");
  EXPECT_EQ(owner_field("o", "name"), R"("Anna")");
  // The misspelt key avatar_url is neither an error nor an update. Notes are absent here as well,
  // and the "m" from the previous save stays.
  ASSERT_TRUE(call("trovel_owner_upsert", {{"owner", {{"id", "o"}, {"name", "Anna"}, {"avatar_url", "ignored"}}}}));
  EXPECT_EQ(owner_field("o", "avatarUrl"), R"("https://a/1.png")");
  EXPECT_EQ(owner_field("o", "notes"), R"("m")");
  ASSERT_TRUE(call("trovel_owner_upsert", {{"owner", {{"id", "o"}, {"name", "Anna"}, {"avatarUrl", nullptr}}}}));
  EXPECT_EQ(owner_field("o", "avatarUrl"), "null");
}

TEST_F(OwnerCommands, GetListAndDelete) {
  EXPECT_EQ(text("trovel_owners_list"), "[]");
  for (const char* name : {"bob", "Bob", "alice"}) {
    ASSERT_TRUE(call("trovel_owner_upsert", {{"owner", {{"id", std::string("id-") + name}, {"name", name}}}}));
  }
  // Fixes the times so that the list can be compared as a whole. The channels and the project are
  // added afterwards, and the list still shows 'u', so adding them does not touch the owner's
  // updatedAt.
  exec("UPDATE trovel_owners SET created_at = 'c', updated_at = 'u'");
  for (const char* platform : {"youtube", "tiktok", "twitter"}) {
    ASSERT_TRUE(call(
        "trovel_owner_channel_upsert",
        {{"channel", {{"ownerId", "id-bob"}, {"platform", platform}, {"externalId", "e"}, {"displayName", "d"}}}}));
  }
  project("p1", "id-alice");

  // The order is by bytes, capitals first: Bob, alice, bob. Ignoring case would put alice first.
  // Each count belongs to its own owner: three channels for bob, one project for alice.
  EXPECT_EQ(
      text("trovel_owners_list"),
      R"([{"id":"id-Bob","name":"Bob","avatarUrl":null,"notes":"","createdAt":"c","updatedAt":"u","channelCount":0,"projectCount":0},)"
      R"({"id":"id-alice","name":"alice","avatarUrl":null,"notes":"","createdAt":"c","updatedAt":"u","channelCount":0,"projectCount":1},)"
      R"({"id":"id-bob","name":"bob","avatarUrl":null,"notes":"","createdAt":"c","updatedAt":"u","channelCount":3,"projectCount":0}])");

  struct Case {
    json::Json args;
    const char* error;
  };
  // Ids match exactly, without folding case or trimming. The message repeats the id as sent, which
  // is why " id-bob" gives two spaces after the colon.
  const Case missing[] = {
      {{{"ownerId", "ID-bob"}}, "Owner not found: ID-bob"},
      {{{"ownerId", " id-bob"}}, "Owner not found:  id-bob"},
      {{{"ownerId", ""}}, "Owner not found: "},
      {json::Json::object(),
       "invalid args `ownerId` for command `trovel_owner_get`: command trovel_owner_get missing required key ownerId"},
      {{{"ownerId", 7}},
       "invalid args `ownerId` for command `trovel_owner_get`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : missing) EXPECT_EQ(error("trovel_owner_get", c.args), c.error) << c.args.dump();

  // A refused delete must change nothing, so the owner is read again and still counts its project.
  EXPECT_EQ(error("trovel_owner_delete", {{"ownerId", "id-alice"}}),
            "Cannot delete owner while projects are still assigned");
  EXPECT_EQ(owner_field("id-alice", "projectCount"), "1");

  // Bob has channels but no projects, so the delete goes through and takes his three channels with
  // it.
  EXPECT_EQ(text("trovel_owner_delete", {{"ownerId", "id-bob"}}), "null");
  EXPECT_EQ(error("trovel_owner_get", {{"ownerId", "id-bob"}}), "Owner not found: id-bob");
  EXPECT_EQ(text("trovel_owner_channels_list", {{"ownerId", "id-bob"}}), "[]");
  // Deleting an unknown owner succeeds quietly and removes nothing: of the three owners, Bob and
  // alice remain.
  EXPECT_EQ(text("trovel_owner_delete", {{"ownerId", "nobody"}}), "null");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM trovel_owners"), 2);
}

TEST_F(OwnerCommands, Channels) {
  auto upsert = [&](json::Json channel) {
    return call("trovel_owner_channel_upsert", {{"channel", std::move(channel)}});
  };
  // This test stores no owner with id "A", so a channel can be saved without its owner row.
  auto first = upsert({{"ownerId", "A"}, {"platform", "youtube"}, {"externalId", "e1"}, {"displayName", "One"}});
  ASSERT_TRUE(first) << first.error().text;
  const std::string id = first->json().at("id").get<std::string>();
  EXPECT_TRUE(is_uuid_text(id));
  exec("UPDATE trovel_owner_channels SET created_at = 'c', updated_at = 'u'");

  // An owner has one channel per platform, so a second save for A and youtube updates the first
  // row. The stored id and createdAt win over the sent id "other", while externalId and
  // displayName are replaced. The comparison stops before the value of updatedAt, which is not
  // fixed at this point.
  auto second = upsert(
      {{"id", "other"}, {"ownerId", "A"}, {"platform", "youtube"}, {"externalId", "e2"}, {"displayName", "Two"}});
  ASSERT_TRUE(second) << second.error().text;
  const std::string text2 = second->text();
  EXPECT_TRUE(text2.starts_with(
      R"({"id":")" + id +
      R"(","ownerId":"A","platform":"youtube","externalId":"e2","displayName":"Two","createdAt":"c","updatedAt":")"))
      << text2;
  ASSERT_TRUE(
      upsert({{"id", "tw"}, {"ownerId", "A"}, {"platform", "Twitter"}, {"externalId", "e"}, {"displayName", "d"}}));
  exec("UPDATE trovel_owner_channels SET created_at = 'c', updated_at = 'u'");

  // The platform argument does not filter: both rows come back although youtube was asked for. The
  // platform keeps its capital letter, and Twitter comes first although it was saved second.
  EXPECT_EQ(
      text("trovel_owner_channels_list", {{"ownerId", "A"}, {"platform", "youtube"}}),
      R"([{"id":"tw","ownerId":"A","platform":"Twitter","externalId":"e","displayName":"d","createdAt":"c","updatedAt":"u"},)"
      R"({"id":")" +
          id +
          R"(","ownerId":"A","platform":"youtube","externalId":"e2","displayName":"Two","createdAt":"c","updatedAt":"u"}])");

  struct Case {
    json::Json channel;
    const char* error;
  };
  const Case errors[] = {
      {{{"ownerId", "A"}, {"platform", "p"}, {"externalId", "e"}},
       "invalid args `channel` for command `trovel_owner_channel_upsert`: missing field `displayName`"},
      {{{"ownerId", "A"}, {"platform", "p"}, {"externalId", nullptr}, {"displayName", "d"}},
       "invalid args `channel` for command `trovel_owner_channel_upsert`: invalid type: null, expected a string"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(error("trovel_owner_channel_upsert", {{"channel", c.channel}}), c.error) << c.channel.dump();
  }
  // A has no tiktok channel yet, so this save is an insert, and it fails because id "tw" already
  // belongs to the Twitter row. An upsert does not move a channel to another platform by its id.
  auto clash =
      upsert({{"id", "tw"}, {"ownerId", "A"}, {"platform", "tiktok"}, {"externalId", "e"}, {"displayName", "d"}});
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().text.find("UNIQUE constraint failed"), std::string::npos) << clash.error().text;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM trovel_owner_channels"), 2);

  EXPECT_EQ(text("trovel_owner_channel_delete", {{"channelId", "tw"}}), "null");
  // Repeating the delete is harmless: it answers null again and the youtube row stays.
  EXPECT_EQ(text("trovel_owner_channel_delete", {{"channelId", "tw"}}), "null");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM trovel_owner_channels"), 1);
}

TEST_F(OwnerCommands, ProjectOwnerLink) {
  ASSERT_TRUE(call("trovel_owner_upsert", {{"owner", {{"id", "o"}, {"name", "Ann"}}}}));
  project("p");
  struct Case {
    json::Json args;
    const char* answer;
  };
  // The owner is checked before the project, so with both unknown the answer is "Owner not found".
  // With no ownerId there is no owner to look up, and the unknown project is reported instead. The
  // last row makes the link that the checks below read, so it must stay last.
  const Case cases[] = {
      {{{"projectId", "missing"}, {"ownerId", "nobody"}}, "<error> Owner not found"},
      {{{"projectId", "p"}, {"ownerId", "nobody"}}, "<error> Owner not found"},
      {{{"projectId", "missing"}, {"ownerId", "o"}}, "<error> Project not found"},
      {{{"projectId", "missing"}}, "<error> Project not found"},
      {{{"projectId", "p"}, {"ownerId", 5}},
       "<error> invalid args `ownerId` for command `trovel_project_set_owner`: invalid type: integer `5`, expected a "
       "string"},
      {{{"ownerId", "o"}},
       "<error> invalid args `projectId` for command `trovel_project_set_owner`: command trovel_project_set_owner "
       "missing required key projectId"},
      {{{"projectId", "p"}, {"ownerId", "o"}}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(text("trovel_project_set_owner", c.args), c.answer) << c.args.dump();

  EXPECT_EQ(text("trovel_project_get_owner", {{"projectId", "p"}}), R"("o")");
  // An unknown project reads as null, the same as one without an owner, so this answer cannot tell
  // the two apart.
  EXPECT_EQ(text("trovel_project_get_owner", {{"projectId", "missing"}}), "null");
  EXPECT_EQ(owner_field("o", "projectCount"), "1");
  EXPECT_EQ(text("trovel_owner_projects_list", {{"ownerId", "o"}}),
            R"([{"id":"p","name":"Name p","projectType":"trovel"}])");
  EXPECT_EQ(text("trovel_owner_projects_list", {{"ownerId", "O"}}), "[]");

  // Leaving ownerId out and sending null must both clear the link. It is set again at the start of
  // each pass; otherwise the second form would have nothing to clear.
  for (json::Json args : {json::Json{{"projectId", "p"}}, json::Json{{"projectId", "p"}, {"ownerId", nullptr}}}) {
    ASSERT_TRUE(call("trovel_project_set_owner", {{"projectId", "p"}, {"ownerId", "o"}}));
    EXPECT_EQ(text("trovel_project_set_owner", args), "null") << args.dump();
    EXPECT_EQ(text("trovel_project_get_owner", {{"projectId", "p"}}), "null") << args.dump();
  }
  EXPECT_EQ(text("trovel_owner_projects_list", {{"ownerId", "o"}}), "[]");
}

}  // namespace
}  // namespace hx::commands
