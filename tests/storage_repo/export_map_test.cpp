/*
 * Checks the list of exports that build_export_map puts together from export, project, owner and
 * publish rows, along with the rule for "published" and the JSON forms. Each test fills a fresh
 * database, through upsert_export, the RepoDb helpers or raw SQL, and then reads the list back.
 * Tests that count queries call `clear` between the setup and the call, so `statements` holds just
 * the work of build_export_map. That count is part of what is promised: five statements with
 * exports and four without, however many rows there are. Dropped tables show which failures are
 * tolerated and which end the call.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log.h"
#include "repo_test_db.h"
#include "storage/repository/export_map_repository.h"
#include "storage/repository/export_repository.h"
#include "support/log_capture.h"

namespace hx::storage {
namespace {

using hx::test::LogCapture;
using test_db::RepoDb;

void add_export(RepoDb& t, const std::string& id, const std::string& project, const std::string& format,
                const std::string& exported_at, const std::string& transcript_plain = "words") {
  // Title and description are filled but the hashtags are not, so an export made here lacks
  // exactly that one field.
  TrovelExportUpsertInput in;
  in.id = id;
  in.clip_index = 0;
  in.format_id = format;
  in.file_name = id + ".mp4";
  in.relative_path = "exports/" + id + ".mp4";
  in.width = 1080;
  in.height = 1920;
  in.file_size = 10;
  in.exported_at = exported_at;
  in.transcript_plain = transcript_plain;
  in.social_title = "T";
  in.social_description = "D";
  auto r = upsert_export(t.db, project, in);
  ASSERT_TRUE(r) << r.error().text;
}

// The pointer leads into `items`, so it holds only while that vector is alive and unchanged. It is
// null when no id matches.
const TrovelExportListItem* item_of(const std::vector<TrovelExportListItem>& items, const std::string& id) {
  for (const auto& i : items) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

TEST(ExportMap, JoinsProjectsOwnersAndLatestPublishes) {
  RepoDb t;
  t.add_owner("o1", "Brand One");
  t.add_project("p1", "First project", "trovel", "o1");
  t.add_project("p2", "Other type", "studio", "o1");
  // No owner row "gone" exists. The item must keep the owner id and come back without a name.
  t.add_project("p3", "Lost owner", "trovel", "gone");
  add_export(t, "a", "p1", "youtube-shorts", "2026-01-03");
  add_export(t, "b", "p2", "youtube", "2026-01-02");
  // A transcript of blanks and line breaks is not empty text, yet it must count as no transcript.
  add_export(t, "c", "p3", "instagram", "2026-01-01", " \n \n");
  // No project row exists for this one. The export must still be listed, with the project id
  // standing in for the name.
  add_export(t, "d", "deleted-project", "weird", "2026-01-04");
  // On tiktok the newer attempt failed: it hides the older success.
  t.add_publish("a-tt-old", "a", "tiktok", "succeeded", "2026-02-01T00:00:00+00:00");
  t.add_publish("a-tt-new", "a", "tiktok", "failed", "2026-02-02T00:00:00+00:00");
  t.add_publish("a-yt", "a", "youtube", "succeeded", "2026-02-01T00:00:00+00:00");
  t.add_publish("b-yt", "b", "youtube", "succeeded", "2026-02-01T00:00:00+00:00");
  // Belongs to an export that does not exist, so it must not turn up anywhere in the list.
  t.add_publish("z", "not-listed", "youtube", "succeeded", "2026-02-01T00:00:00+00:00");

  t.clear();
  auto items = build_export_map(t.db, std::nullopt);
  ASSERT_TRUE(items) << items.error().text;
  // Five statements for four exports. The test with 50000 exports expects five as well, so nothing
  // may be queried per row.
  EXPECT_EQ(t.statements().size(), 5u);

  std::vector<std::string> order;
  for (const auto& i : *items) order.push_back(i.id);
  // Newest `exported_at` first: d is from January 4, a from the 3rd, b from the 2nd and c from the
  // 1st. This is not the order in which they were added.
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "b", "c"}));

  const auto* a = item_of(*items, "a");
  EXPECT_EQ(a->project_name, "First project");
  EXPECT_EQ(a->trovel_owner_id, "o1");
  EXPECT_EQ(a->trovel_owner_name, "Brand One");
  EXPECT_EQ(a->platform, "youtube-shorts");
  EXPECT_EQ(a->format_label, "YouTube Shorts");
  // Of the three attempts one is left per platform: `a-tt-new` and `a-yt`.
  ASSERT_EQ(a->publishes.size(), 2u);
  for (const auto& p : a->publishes) EXPECT_NE(p.id, "a-tt-old");
  // "youtube-shorts" needs a success on both platforms. The latest tiktok attempt failed, so the
  // youtube success is not enough, nor is the older tiktok one.
  EXPECT_FALSE(a->is_published);
  EXPECT_EQ(a->missing_fields, (std::vector<std::string>{"hashtags"}));
  EXPECT_TRUE(a->has_transcript);

  const auto* b = item_of(*items, "b");
  EXPECT_EQ(b->project_name, "p2");  // not a "trovel" project: no name, but its owner still counts
  EXPECT_EQ(b->trovel_owner_name, "Brand One");
  EXPECT_TRUE(b->is_published);

  const auto* c = item_of(*items, "c");
  EXPECT_EQ(c->trovel_owner_id, "gone");
  EXPECT_FALSE(c->trovel_owner_name);
  EXPECT_FALSE(c->has_transcript);
  EXPECT_TRUE(c->publishes.empty());

  const auto* d = item_of(*items, "d");
  EXPECT_EQ(d->project_name, "deleted-project");
  EXPECT_FALSE(d->trovel_owner_id);
  EXPECT_FALSE(d->trovel_owner_name);
  // The format "weird" is not a known one. It gets fallback values instead of making the call
  // fail.
  EXPECT_EQ(d->platform, "unknown");
  EXPECT_EQ(d->format_label, "Unknown");

  auto only_p1 = build_export_map(t.db, "p1");
  ASSERT_TRUE(only_p1);
  ASSERT_EQ(only_p1->size(), 1u);
  EXPECT_EQ(only_p1->front().id, "a");
}

TEST(ExportMap, NoExportsSkipsThePublishQuery) {
  RepoDb t;
  // A publish row is there to be found, so the missing query comes from the empty export list and
  // not from an empty publish table.
  t.add_publish("x", "e", "youtube", "succeeded", "2026");
  t.clear();
  auto items = build_export_map(t.db, std::nullopt);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  auto statements = t.statements();
  // One fewer than with exports. The loop then makes sure that the one left out is the publish
  // lookup.
  EXPECT_EQ(statements.size(), 4u);
  for (const auto& s : statements) EXPECT_EQ(s.find("trovel_export_publishes"), std::string::npos) << s;
}

// In these cases "tiktok", "vertical-short" and "youtube-shorts" need a success on both tiktok and
// youtube, while "youtube" needs youtube alone. The other formats stay unpublished even with both
// successes.
TEST(ExportMap, PublishedRule) {
  auto publish = [](const char* platform, const char* status) {
    TrovelExportPublishModel p;
    p.platform = platform;
    p.status = status;
    return p;
  };
  using P = std::vector<TrovelExportPublishModel>;
  const P both = {publish("tiktok", "succeeded"), publish("youtube", "succeeded")};
  struct Case {
    const char* format;
    P publishes;
    bool published;
  };
  // Format, platform and status are all compared with case: "Youtube", "TikTok" and "Succeeded"
  // each turn a case that would otherwise pass into false. An empty list of publishes is false
  // too.
  const Case cases[] = {
      {"tiktok", {publish("tiktok", "succeeded")}, false},
      {"tiktok", both, true},
      {"vertical-short", both, true},
      {"youtube-shorts", both, true},
      {"youtube-shorts", {publish("youtube", "succeeded"), publish("tiktok", "failed")}, false},
      {"youtube", {publish("youtube", "succeeded")}, true},
      {"youtube", {publish("youtube", "pending")}, false},
      {"youtube", {}, false},
      {"youtube", {publish("youtube", "Succeeded")}, false},
      {"tiktok", {publish("TikTok", "succeeded"), publish("youtube", "succeeded")}, false},
      {"instagram", both, false},
      {"twitter", both, false},
      {"vertical-reels", both, false},
      {"instagram-portrait", both, false},
      {"Youtube", both, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_export_published(c.format, c.publishes), c.published) << c.format;
}

TEST(ExportMap, FailedPublishLookupIsLoggedAndTheListStillComes) {
  RepoDb t;
  add_export(t, "a", "p1", "youtube", "2026-01-01");
  t.add_publish("a-yt", "a", "youtube", "succeeded", "2026");
  // Only the publish lookup can fail now, as the tables behind the other queries are still there.
  ASSERT_TRUE(t.db.exec("DROP TABLE trovel_export_publishes"));
  LogCapture capture;
  auto items = build_export_map(t.db, std::nullopt);
  ASSERT_TRUE(items) << items.error().text;
  ASSERT_EQ(items->size(), 1u);
  // The row `a-yt` had succeeded, but without the lookup the export must appear as not published.
  EXPECT_TRUE(items->front().publishes.empty());
  EXPECT_FALSE(items->front().is_published);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // A search instead of a full comparison, because the line goes on with the database's own
  // message.
  EXPECT_NE(lines[0].find("[app_lib::storage::repository::export_map_repository][WARN] "
                          "export map: publish status lookup failed: Query Error: "),
            std::string::npos)
      << lines[0];
}

TEST(ExportMap, OtherFailuresEndTheCall) {
  RepoDb t;
  add_export(t, "a", "p1", "youtube", "2026-01-01");
  // Unlike the publish table, the owners are not optional: losing them gives an error and no
  // partial list. That holds although this export has no owner.
  ASSERT_TRUE(t.db.exec("DROP TABLE trovel_owners"));
  auto items = build_export_map(t.db, std::nullopt);
  ASSERT_FALSE(items);
  EXPECT_TRUE(items.error().text.starts_with("Query Error: ")) << items.error().text;
}

TEST(ExportMap, ManyExportsKeepTheirPublishedFlags) {
  RepoDb t;
  // With 50000 ids, a lookup that bound one parameter for each would pass SQLite's default limit
  // of 32766 bound parameters.
  const int count = 50000;
  ASSERT_TRUE(t.db.with_connection([&](sql::Connection& c) -> Status {
    // One transaction around all the inserts. Otherwise each of the 75000 rows would be committed
    // by itself, which is very slow on a database file.
    return c.transaction([&](sql::Connection& tx) -> Status {
      // No column list is given, so the values follow the column order of the table. A new or
      // moved column means changing this line and the publish insert below.
      auto exports = HX_TRY(tx.prepare(
          "INSERT INTO trovel_exports VALUES (?, 'p', 0, 'youtube', 'f', 'r', 1, 1, 1, NULL, NULL, ?, '', '', '', "
          "'', '', '', '', NULL, 'c', 'u')"));
      auto publishes = HX_TRY(tx.prepare(
          "INSERT INTO trovel_export_publishes VALUES (?, ?, 'youtube', 'succeeded', NULL, NULL, NULL, NULL, NULL, "
          "'c', 'u')"));
      for (int i = 0; i < count; ++i) {
        const std::string id = "e" + std::to_string(i);
        HX_TRY_STATUS(exports.bind_text(1, id));
        // Starting at 100000 keeps every value at six digits, up to 149999, so sorting as text
        // gives the same order as sorting as numbers.
        HX_TRY_STATUS(exports.bind_text(2, std::to_string(100000 + i)));
        HX_TRY(exports.step());
        // SQLite refuses new values on a statement that has been stepped and not reset, so the
        // next round depends on this.
        HX_TRY_STATUS(exports.reset());
        // Every even number gets a publish, 25000 in all. Having both kinds mixed shows up any
        // publish that is attached to the wrong export.
        if (i % 2 == 0) {
          HX_TRY_STATUS(publishes.bind_text(1, "pub-" + id));
          HX_TRY_STATUS(publishes.bind_text(2, id));
          HX_TRY(publishes.step());
          HX_TRY_STATUS(publishes.reset());
        }
      }
      return ok();
    });
  }));
  t.clear();
  auto items = build_export_map(t.db, std::nullopt);
  ASSERT_TRUE(items) << items.error().text;
  EXPECT_EQ(t.statements().size(), 5u);
  ASSERT_EQ(items->size(), static_cast<std::size_t>(count));
  int published = 0;
  for (const auto& item : *items) {
    // The id is "e" plus the number, so "e42" gives 42, which is even and must be published.
    const int n = std::stoi(item.id.substr(1));
    EXPECT_EQ(item.is_published, n % 2 == 0) << item.id;
    published += item.is_published ? 1 : 0;
  }
  EXPECT_EQ(published, count / 2);
}

TEST(ExportMap, JsonForms) {
  RepoDb t;
  t.add_owner("o1", "Owner");
  t.add_project("p1", "Project", "trovel", "o1");
  TrovelExportUpsertInput in;
  in.id = "e1";
  in.clip_index = 2;
  in.format_id = "vertical-short";
  in.file_name = "e1.mp4";
  in.relative_path = "exports/e1.mp4";
  in.width = 1080;
  in.height = 1920;
  in.file_size = 42;
  // Only the start is set. The JSON must show it as 3.0, with its decimal, and the end as null
  // instead of leaving the key out.
  in.clip_start_sec = 3.0;
  in.exported_at = "2026-01-01T00:00:00.000Z";
  in.social_hashtags = "#x";
  // Stored with the row but absent from the expected text, so adding it to the JSON would break
  // the test.
  in.render_signature = "never shown";
  ASSERT_TRUE(upsert_export(t.db, "p1", in));
  // A pending attempt is listed among the publishes but does not make the export published.
  t.add_publish("pub1", "e1", "tiktok", "pending", "2026-01-02T00:00:00+00:00");

  auto items = build_export_map(t.db, std::nullopt);
  ASSERT_TRUE(items && items->size() == 1u);
  const auto& item = items->front();
  const std::string text = json::dump(export_list_item_to_json(item));
  // The whole text is compared, so the order of the keys counts as well as their values.
  // `updatedAt` is taken from the item because its value is not fixed by the input, whereas
  // `createdAt` equals the given `exported_at`. Hashtags are set here, so only title and
  // description are missing.
  EXPECT_EQ(
      text,
      "{\"id\":\"e1\",\"projectId\":\"p1\",\"projectName\":\"Project\",\"trovelOwnerId\":\"o1\","
      "\"trovelOwnerName\":\"Owner\",\"clipIndex\":2,\"formatId\":\"vertical-short\",\"platform\":\"tiktok\","
      "\"formatLabel\":\"TikTok / YouTube Shorts\",\"fileName\":\"e1.mp4\",\"relativePath\":\"exports/e1.mp4\","
      "\"width\":1080,\"height\":1920,\"fileSize\":42,\"clipStartSec\":3.0,\"clipEndSec\":null,"
      "\"exportedAt\":\"2026-01-01T00:00:00.000Z\",\"transcriptPlain\":\"\",\"transcriptTimestamped\":\"\","
      "\"socialTitle\":\"\",\"socialShortDescription\":\"\",\"socialDescription\":\"\","
      "\"socialDescriptionTimestamped\":\"\",\"socialHashtags\":\"#x\",\"createdAt\":\"2026-01-01T00:00:00.000Z\","
      "\"updatedAt\":\"" +
          item.updated_at +
          "\",\"missingFields\":[\"title\",\"description\"],\"hasTranscript\":false,\"publishes\":[{\"id\":"
          "\"pub1\",\"exportId\":\"e1\",\"platform\":\"tiktok\",\"status\":\"pending\",\"jobId\":null,"
          "\"externalId\":null,\"watchUrl\":null,\"errorMessage\":null,\"publishedAt\":null,\"createdAt\":"
          "\"2026-01-02T00:00:00+00:00\",\"updatedAt\":\"2026-01-02T00:00:00+00:00\"}],\"isPublished\":false}");

  // The values go in by position, so they depend on the order of the fields in the struct. The
  // empty display name must come out as an empty string, not as null.
  TrovelOwnerChannelModel channel{"c1", "o1", "youtube", "UC1", "", "t1", "t2"};
  EXPECT_EQ(json::dump(owner_channel_to_json(channel)),
            "{\"id\":\"c1\",\"ownerId\":\"o1\",\"platform\":\"youtube\",\"externalId\":\"UC1\",\"displayName\":\"\","
            "\"createdAt\":\"t1\",\"updatedAt\":\"t2\"}");
}

}  // namespace
}  // namespace hx::storage
