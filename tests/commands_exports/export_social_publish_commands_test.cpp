// trovel_export_patch_social, trovel_export_publish_upsert,
// trovel_export_publishes_list and trovel_exports_list_all through the router.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export_commands_fixture.h"

namespace hx::commands {
namespace {

using hx::test::error_of;

using json::Json;
using Strings = std::vector<std::string>;

// The cases run in turn on one row, so each starts from what the one before left; reordering them
// changes the expected values.
TEST_F(ExportCommandsTest, PatchSocialAppliesTheModeAndAnnouncesTheRow) {
  f.add_project("p1");
  f.add_export("e1", "p1", "a.mp4");
  // Gives the row one filled field and one of only spaces, to show that blank text counts as
  // missing.
  ASSERT_TRUE(
      f.db().execute("UPDATE trovel_exports SET social_title = 'Stored', social_hashtags = '   ' "
                     "WHERE id = 'e1'"));
  struct Case {
    Json patch;
    Json mode;
    std::string title;
    std::string hashtags;
  };
  // `fill_missing` keeps `Stored` but replaces the blank hashtags with `#a`. Under `overwrite` a
  // null leaves the field alone, while an empty string clears it, so the last case finds the title
  // missing and fills it. A mode may be a plain string or an object with one null-valued key.
  const std::vector<Case> cases = {
      {{{"socialTitle", "New"}, {"socialHashtags", "#a"}}, "fill_missing", "Stored", "#a"},
      {{{"socialTitle", nullptr}}, "overwrite", "Stored", "#a"},
      {{{"socialTitle", ""}}, {{"overwrite", nullptr}}, "", "#a"},
      {{{"socialTitle", "Given"}}, {{"fill_missing", nullptr}}, "Given", "#a"},
  };
  for (const auto& c : cases) {
    const Json row =
        json_of(call("trovel_export_patch_social", {{"exportId", "e1"}, {"patch", c.patch}, {"mode", c.mode}}));
    EXPECT_EQ(row["socialTitle"], c.title) << c.patch.dump() << c.mode.dump();
    EXPECT_EQ(row["socialHashtags"], c.hashtags) << c.patch.dump() << c.mode.dump();
    EXPECT_EQ(row["id"], "e1");
  }
  // One event per call, even for the null patch that changed no text.
  EXPECT_EQ(events(), std::vector<Json>(cases.size(), event("p1", "e1", "patch_social")));
}

TEST_F(ExportCommandsTest, PatchSocialFailuresSendNoEvent) {
  f.add_project("p1");
  f.add_export("e1", "p1", "a.mp4");
  struct Case {
    Json args;
    std::string error;
  };
  // A valid patch, so the cases that use it fail through the id or the mode alone.
  const Json patch = {{"socialTitle", "T"}};
  const std::vector<Case> cases = {
      {{{"exportId", "nope"}, {"patch", patch}, {"mode", "overwrite"}}, "Export not found: nope"},
      {{{"exportId", "e1"}, {"patch", patch}},
       "invalid args `mode` for command `trovel_export_patch_social`: command trovel_export_patch_social missing "
       "required key mode"},
      {{{"exportId", "e1"}, {"patch", patch}, {"mode", "fillMissing"}},
       "invalid args `mode` for command `trovel_export_patch_social`: unknown variant `fillMissing`, expected "
       "`overwrite` or `fill_missing`"},
      {{{"exportId", "e1"}, {"patch", "T"}, {"mode", "overwrite"}},
       "invalid args `patch` for command `trovel_export_patch_social`: invalid type: string \"T\", expected struct "
       "TrovelExportSocialPatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call("trovel_export_patch_social", c.args)), c.error) << c.args.dump();
  // The title is still empty, so no failed call wrote `T`.
  EXPECT_EQ(json_of(call("trovel_export_get", {{"exportId", "e1"}}))["socialTitle"], "");
  EXPECT_TRUE(events().empty());
}

// No export row is set up: the state is stored for the bare id `e1`, and the event carries a null
// project.
TEST_F(ExportCommandsTest, PublishUpsertStoresTheStateAndAnnouncesItWithoutAProject) {
  struct Case {
    Json publish;
    std::string status;
    bool published;
  };
  // Status names are case-sensitive: `Succeeded` is stored as `pending` and the time sent with it
  // is dropped. `succeeded` without a time gets one filled in, and `failed` has none.
  const std::vector<Case> cases = {
      {{{"exportId", "e1"},
        {"platform", "tiktok"},
        {"status", "Succeeded"},
        {"publishedAt", "2026-01-01T00:00:00+00:00"}},
       "pending",
       false},
      {{{"exportId", "e1"}, {"platform", "tiktok"}, {"status", "succeeded"}}, "succeeded", true},
      {{{"exportId", "e1"}, {"platform", "youtube"}, {"status", "failed"}, {"errorMessage", "quota"}}, "failed", false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto reply = call("trovel_export_publish_upsert", {{"publish", c.publish}});
    const Json row = json_of(reply);
    EXPECT_EQ(row["status"], c.status) << c.publish.dump();
    EXPECT_EQ(!row["publishedAt"].is_null(), c.published) << c.publish.dump();
    EXPECT_EQ(reply->text().rfind(R"({"id":")", 0), 0u);
    ids.push_back(row["id"].get<std::string>());
  }
  EXPECT_EQ(ids[0], ids[1]);  // same export and platform: the row is updated
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_EQ(f.publish_ids().size(), 2u);
  EXPECT_EQ(events(), std::vector<Json>(cases.size(), event(nullptr, "e1", "publish")));

  EXPECT_EQ(error_of(call("trovel_export_publish_upsert", {{"publish", {{"exportId", "e1"}, {"status", "failed"}}}})),
            "invalid args `publish` for command `trovel_export_publish_upsert`: missing field `platform`");
  // The rejected call added no event to the three before it.
  EXPECT_EQ(events().size(), cases.size());
}

TEST_F(ExportCommandsTest, PublishesListComesNewestUpdateFirst) {
  f.add_publish("old", "e1", "tiktok");
  // `old` is added first but given a later update time than `new`, so it must lead the list; the
  // names tell the order of adding, not of sorting.
  ASSERT_TRUE(
      f.db().execute("UPDATE trovel_export_publishes SET updated_at = '2026-05-01T00:00:00+00:00' "
                     "WHERE id = 'old'"));
  f.add_publish("new", "e1", "youtube");
  f.add_publish("elsewhere", "e2", "youtube");

  const Json list = json_of(call("trovel_export_publishes_list", {{"exportId", "e1"}}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "old");
  EXPECT_EQ(list[1]["id"], "new");
  // An unknown export has an empty list and is no error, while a missing key fails the call.
  EXPECT_EQ(text_of(call("trovel_export_publishes_list", {{"exportId", "unknown"}})), "[]");
  EXPECT_EQ(error_of(call("trovel_export_publishes_list", Json::object())),
            "invalid args `exportId` for command `trovel_export_publishes_list`: command trovel_export_publishes_list "
            "missing required key exportId");
}

TEST_F(ExportCommandsTest, ListAllAnswersTheLibrary) {
  EXPECT_EQ(text_of(call("trovel_exports_list_all", Json::object())), "[]");
  f.add_project("p1");
  f.add_project("p2");
  f.add_export("e1", "p1", "a.mp4");
  f.add_export("e2", "p2", "b.mp4");
  f.add_publish("pub", "e1", "tiktok");

  struct Case {
    Json args;
    Strings ids;
  };
  // An absent and a null project both mean the whole library; an id narrows it to that project.
  const std::vector<Case> cases = {
      {Json::object(), {"e1", "e2"}},
      {{{"projectId", nullptr}}, {"e1", "e2"}},
      {{{"projectId", "p2"}}, {"e2"}},
  };
  for (const auto& c : cases) {
    const Json list = json_of(call("trovel_exports_list_all", c.args));
    Strings ids;
    for (const auto& item : list) ids.push_back(item["id"].get<std::string>());
    // Sorted so that the check does not depend on the order of the answer.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.args.dump();
  }
  const Json one = json_of(call("trovel_exports_list_all", {{"projectId", "p1"}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["projectName"], "Project p1");
  // `contains` tells a key that is present with null from one that is absent: the owner must be
  // sent as null, while the render signature is left out altogether.
  EXPECT_TRUE(one[0].contains("trovelOwnerId") && one[0]["trovelOwnerId"].is_null());
  EXPECT_FALSE(one[0].contains("renderSignature"));
  EXPECT_EQ(one[0]["publishes"].size(), 1u);
  // A number is refused, not turned into text.
  EXPECT_EQ(error_of(call("trovel_exports_list_all", {{"projectId", 5}})),
            "invalid args `projectId` for command `trovel_exports_list_all`: invalid type: integer `5`, expected a "
            "string");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace hx::commands
