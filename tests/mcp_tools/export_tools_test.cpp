/*
 * Exercises the three export tools over a seeded workspace: listing with filters and pages,
 * details of one export, and patching of its social texts. Most answers are compared with golden
 * files, while one test recomputes the expected listing from the export map and runs it against
 * every filter combination. Patches are also followed into the stored columns and the change
 * events. Exports outside the short-form formats are answered as not found, which the last test
 * checks directly on the gate function.
 */
#include <algorithm>

#include <fmt/format.h>

#include "seed.h"
#include "storage/export_social_util.h"
#include "storage/repository/export_map_repository.h"

namespace hx::mcp::test {
namespace {

// Exports of every kind the filters tell apart.
void seed_exports(ToolsDb& t) {
  // The projects come first so that the exports below can be answered with a project name.
  seed_projects(t);
  using E = ToolsDb::Export;
  E e1{.id = "e1", .project_id = "p-alpha", .exported_at = "2026-01-15T10:30:00Z"};  // incomplete
  E e2{.id = "e2",
       .project_id = "p-alpha",
       .format_id = "youtube",
       .exported_at = "2026-01-16T08:00:00Z",
       .clip_index = 1,
       .title = "T2",
       .description = "D2",
       .hashtags = "#h2"};  // ready
  E e3{.id = "e3",
       .project_id = "p-beta",
       .format_id = "vertical-short",
       .exported_at = "2026-01-17T08:00:00Z",
       .clip_index = 2,
       .title = "T3",
       .description = "D3",
       .hashtags = "#h3"};  // published (tiktok + youtube)
  E e4{.id = "e4",
       .project_id = "p-beta",
       .exported_at = "2026-01-14T08:00:00Z",
       .clip_index = 3,
       .title = "T4",
       .description = "D4",
       .hashtags = "#h4"};  // ready: tiktok only is not enough
  E e5{.id = "e5", .project_id = "p-alpha", .format_id = "vertical-reels", .exported_at = "2026-01-19T08:00:00Z"};
  E e6{.id = "e6",
       .project_id = "p-alpha",
       .format_id = "youtube-shorts",
       .exported_at = "2026-01-18T08:00:00Z",
       .clip_index = 4,
       .title = "  Six  ",
       .description = "   ",
       .hashtags = "#h6"};  // incomplete: blank description
  E e7{.id = "e7",
       .project_id = "p-studio",
       .exported_at = "2026-01-15T10:30:00Z",
       .clip_index = 5,
       .transcript_timestamped = " \n "};  // no transcript; project not a clip project
  E e8{.id = "e8", .project_id = "p-alpha", .format_id = "instagram-portrait", .exported_at = "2026-01-20T08:00:00Z"};
  E e9{.id = "e9",
       .project_id = "p-gamma",
       .format_id = "youtube",
       .exported_at = "2026-01-15T10:30:00Z",
       .clip_index = 6,
       .title = "T9",
       .description = "D9",
       .hashtags = "#h9"};  // published (youtube alone)
  // The times are deliberately out of step with the ids, so a listing that merely followed
  // insertion order would not match. e1, e7 and e9 share one time and exercise ties.
  for (const auto& e : {e1, e2, e3, e4, e5, e6, e7, e8, e9}) t.add_export(e);
  t.add_publish("pub1", "e3", "tiktok", "succeeded");
  t.add_publish("pub2", "e3", "youtube", "succeeded");
  t.add_publish("pub3", "e4", "tiktok", "succeeded");
  t.add_publish("pub4", "e4", "youtube", "failed");
  t.add_publish("pub5", "e9", "youtube", "succeeded");
  // A success on an export whose format is not short-form: e5 stays hidden from the tools even
  // though it has been published somewhere.
  t.add_publish("pub6", "e5", "instagram", "succeeded");
}

TEST(ListExports, FiltersAndPagesAgainstGoldenFiles) {
  ToolsDb t;
  seed_exports(t);
  // With no arguments the listing asks for incomplete exports that have a transcript, newest
  // first. Of the seed that leaves e6 (18 January) and then e1 (15 January): e7 is dropped for its
  // blank transcript, and e5 and e8 for their formats.
  struct Case {
    const char* arguments;
    const char* golden;
  } cases[] = {
      {"", "list_exports_default.json"},
      {R"({"status":"all"})", "list_exports_all.json"},
      {R"({"status":"ready","sort":"oldest"})", "list_exports_ready_oldest.json"},
      {R"({"status":"published"})", "list_exports_published.json"},
      {R"({"status":"all","hasTranscript":false})", "list_exports_without_transcript.json"},
      {R"({"status":"all","projectId":"p-beta"})", "list_exports_project.json"},
      {R"({"status":"all","projectId":null,"skip":1,"rows":2})", "list_exports_page.json"},
      {R"({"status":"all","rows":0})", "list_exports_rows0.json"},
      {R"({"skip":50})", "list_exports_skip_beyond.json"},
  };
  for (const auto& c : cases) expect_golden(c.golden, t.ok("list_exports", c.arguments));
}

// The page is filtered in SQL: its blank texts (any Unicode white space),
// the latest publish per platform and the ties of equal times must come out
// as the export map decides them, for every filter and both orders.
TEST(ListExports, SqlFiltersAgreeWithTheExportMap) {
  ToolsDb t;
  seed_projects(t);
  using E = ToolsDb::Export;
  // Each export carries one special trait: w1, w2 and w5 have a text made only of Unicode white
  // space, w3 has a blank transcript, w4 has blanks around a real title, w6 names a project that
  // was not seeded, and w7 has a format the tools hide. Only w4 and w6 set exported_at, so the
  // other five tie on the default time.
  const std::vector<E> exports = {
      {.id = "w1", .project_id = "p-alpha", .title = "\u3000", .description = "D", .hashtags = "#h"},
      {.id = "w2",
       .project_id = "p-alpha",
       .format_id = "youtube",
       .title = "T",
       .description = "\u00a0\u2028\t",
       .hashtags = "#h"},
      {.id = "w3",
       .project_id = "p-beta",
       .transcript_timestamped = "\u2003\u205f",
       .title = "T",
       .description = "D",
       .hashtags = "#h"},
      {.id = "w4",
       .project_id = "p-beta",
       .format_id = "youtube",
       .exported_at = "2026-01-16T00:00:00Z",
       .title = " T\u3000",
       .description = "D",
       .hashtags = "#h"},
      {.id = "w5",
       .project_id = "p-studio",
       .format_id = "youtube-shorts",
       .title = "T",
       .description = "D",
       .hashtags = "\u0085"},
      {.id = "w6",
       .project_id = "p-none",
       .format_id = "youtube",
       .exported_at = "2026-01-14T00:00:00Z",
       .title = "T",
       .description = "D",
       .hashtags = "#h"},
      {.id = "w7",
       .project_id = "p-alpha",
       .format_id = "instagram-portrait",
       .title = "T",
       .description = "D",
       .hashtags = "#h"},
  };
  for (const auto& e : exports) t.add_export(e);
  // w4: an older success, then a failure on youtube: not published. w6: the
  // other way round: published.
  const auto publish = [&](const char* id, const char* export_id, const char* status, const char* at) {
    // Written with SQL so that the times can be chosen: which attempt is the latest on a platform
    // depends on them, not on the order of the inserts.
    must(
        t.db.execute("INSERT INTO trovel_export_publishes (id, export_id, platform, status, created_at, updated_at) "
                     "VALUES (?, ?, 'youtube', ?, ?, ?)",
                     {sql::text(id), sql::text(export_id), sql::text(status), sql::text(at), sql::text(at)}));
  };
  publish("q1", "w4", "succeeded", "2026-01-01T00:00:00+00:00");
  publish("q2", "w4", "failed", "2026-01-02T00:00:00+00:00");
  publish("q3", "w6", "failed", "2026-01-01T00:00:00+00:00");
  publish("q4", "w6", "succeeded", "2026-01-02T00:00:00+00:00");
  publish("q5", "w5", "succeeded", "2026-01-02T00:00:00+00:00");

  // The map is the reference for the whole test. It is built after the last insert and not changed
  // afterwards, so the pointers collected below stay valid.
  auto map = storage::build_export_map(t.db, std::nullopt);
  ASSERT_TRUE(map) << map.error().text;
  // Four states, two transcript settings and two orders give 16 queries.
  for (const char* status : {"all", "incomplete", "ready", "published"}) {
    for (bool transcript : {true, false}) {
      for (const char* sort : {"newest", "oldest"}) {
        SCOPED_TRACE(fmt::format("{} {} {}", status, transcript, sort));
        std::vector<const storage::TrovelExportListItem*> kept;
        for (const auto& item : *map) {
          if (!is_short_form_format(item.format_id)) continue;
          // Being published outranks missing fields. w5 has blank hashtags but a successful
          // youtube publish, so it counts as published and must not turn up under incomplete.
          const char* state = item.is_published ? "published" : item.missing_fields.empty() ? "ready" : "incomplete";
          // The conversion to std::string makes this compare the text; two const char pointers
          // would compare addresses.
          if (std::string(status) != "all" && status != std::string(state)) continue;
          // Skips when blankness equals the wanted setting: a blank transcript when one is asked
          // for, or a filled one when none is asked for.
          if (storage::is_blank(item.transcript_timestamped) == transcript) continue;
          kept.push_back(&item);
        }
        if (std::string(sort) == "oldest") {
          // The map's own order serves as newest first. The sort must be stable so that exports
          // with equal times keep that order; reversing the list instead would also reverse the
          // ties, and the comparison would fail.
          std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->exported_at < b->exported_at; });
        }
        json::Json expected = json::Json::array();
        for (const auto* item : kept) {
          const char* state = item->is_published ? "published" : item->missing_fields.empty() ? "ready" : "incomplete";
          expected.push_back({{"exportId", item->id}, {"projectName", item->project_name}, {"status", state}});
        }
        // The doubled braces are fmt escapes for literal ones. With rows at 100 and seven exports,
        // everything that matches fits on one page, so the items and the total can both be
        // compared with the full expectation.
        const auto answer = json::Json::parse(t.ok(
            "list_exports",
            fmt::format(R"({{"status":"{}","hasTranscript":{},"sort":"{}","rows":100}})", status, transcript, sort)));
        json::Json got = json::Json::array();
        for (const auto& item : answer["items"]) {
          got.push_back(
              {{"exportId", item["exportId"]}, {"projectName", item["projectName"]}, {"status", item["status"]}});
        }
        // Arrays compare element by element, so the order is checked along with the content.
        EXPECT_EQ(got, expected);
        EXPECT_EQ(answer["total"], expected.size());
      }
    }
  }
}

TEST(GetExportDetails, AnswersAgainstGoldenFilesAndHidesOtherFormats) {
  ToolsDb t;
  seed_exports(t);
  expect_golden("get_export_details_e1.json", t.ok("get_export_details", R"({"exportId":"e1"})"));
  expect_golden("get_export_details_e6.json", t.ok("get_export_details", R"({"exportId":"e6"})"));
  // e5 and e8 exist but have hidden formats, and they get the same text as an id that was never
  // stored. E1 shows that ids are case-sensitive.
  for (const char* id : {"e5", "e8", "missing", "E1"}) {
    EXPECT_EQ(t.error("get_export_details", std::string(R"({"exportId":")") + id + "\"}"),
              std::string("Export not found: ") + id);
  }
}

// Reads one column of an export as text. A column name cannot be bound as a parameter, so it is
// joined into the statement; pass fixed names only. A missing row or a failed query gives "<no
// row>", and a null or unreadable value gives "<null>", so callers can compare plain strings.
std::string column(ToolsDb& t, const std::string& id, const std::string& name) {
  auto row = t.db.query_one("SELECT " + name + " AS v FROM trovel_exports WHERE id = ?", {sql::text(id)});
  if (!row || !*row) return "<no row>";
  auto v = (*row)->text("v");
  return v && *v ? **v : "<null>";
}

TEST(PatchExportSocialMetadata, MergesAnnouncesAndAnswersAgainstGoldenFiles) {
  struct Case {
    const char* arguments;
    const char* golden;
  } cases[] = {
      // Fill-missing: the stored title (with its blanks) stays, the blank
      // description is written; both spellings of the mode are the same.
      {R"({"exportId":"e6","title":"New","description":"Line one","hashtags":"#x","mode":"fillMissing"})",
       "patch_export_fill_missing.json"},
      {R"({"exportId":"e6","title":"New","description":"Line one","hashtags":"#x","mode":"fill_missing"})",
       "patch_export_fill_missing.json"},
      {R"({"exportId":"e6","title":"New","description":"Line one","hashtags":"#x"})", "patch_export_fill_missing.json"},
      // Overwrite: given texts replace, an empty one clears, null is not given.
      {R"({"exportId":"e2","title":"","description":"  Spaced  ","hashtags":null,"mode":"overwrite"})",
       "patch_export_overwrite.json"},
      // Nothing given still answers the export.
      {R"({"exportId":"e3"})", "patch_export_nothing.json"},
  };
  // Each case gets its own database, because a patch changes the row: with a shared one, the
  // second fill-missing case would find the description already filled. It also keeps the event
  // count at exactly one per call.
  for (const auto& c : cases) {
    ToolsDb t;
    seed_exports(t);
    const auto id = json::Json::parse(c.arguments)["exportId"].get<std::string>();
    const auto updated_before = column(t, id, "updated_at");
    expect_golden(c.golden, t.ok("patch_export_social_metadata", c.arguments));
    // Holds for the call that gives no texts too: it still touches the row and announces a change.
    EXPECT_NE(column(t, id, "updated_at"), updated_before) << c.arguments;
    const auto project = column(t, id, "project_id");
    ASSERT_EQ(t.events.size(), 1u) << c.arguments;
    // The event names the project, which the caller did not pass, so it has to come from the
    // stored row.
    EXPECT_EQ(t.events[0], (trovel::TrovelExportsChangedEvent{project, id, "mcp"}));
  }
}

TEST(PatchExportSocialMetadata, RebuildsTheTimestampedDescriptionFromANewDescription) {
  ToolsDb t;
  seed_exports(t);
  // No mode is given, so this is fill-missing, and it writes because e1 has no description yet.
  t.ok("patch_export_social_metadata", R"({"exportId":"e1","description":"First line\nSecond line"})");
  EXPECT_EQ(column(t, "e1", "social_description"), "First line\nSecond line");
  EXPECT_NE(column(t, "e1", "social_description_timestamped"), "");
  EXPECT_EQ(trovel::serialize_exports_changed_event(t.events.at(0)),
            R"({"projectId":"p-alpha","exportId":"e1","reason":"mcp"})");
}

TEST(PatchExportSocialMetadata, UnknownAndOtherFormatsAreNotFoundAndChangeNothing) {
  ToolsDb t;
  seed_exports(t);
  for (const char* id : {"missing", "e5", "e8"}) {
    // For the id without a row both readings are "<no row>", so the same comparison serves all
    // three.
    const auto before = column(t, id, "updated_at");
    // Overwrite is the mode that would replace texts regardless of what is stored, so a refusal
    // here shows that the format check comes before any write.
    EXPECT_EQ(t.error("patch_export_social_metadata",
                      std::string(R"({"exportId":")") + id + R"(","title":"x","mode":"overwrite"})"),
              std::string("Export not found: ") + id);
    EXPECT_EQ(column(t, id, "updated_at"), before);
  }
  EXPECT_EQ(column(t, "e5", "social_title"), "");
  // A refused patch must not announce anything either.
  EXPECT_TRUE(t.events.empty());
}

TEST(ShortFormExport, OnlyTheFourShortFormFormatsPass) {
  struct Case {
    const char* format;
    bool passes;
  } cases[] = {{"tiktok", true},         {"youtube", true},         {"vertical-short", true},
               {"youtube-shorts", true}, {"vertical-reels", false}, {"instagram-portrait", false},
               {"twitter", false},       {"instagram", false},      {"TikTok", false}};
  for (const auto& c : cases) {
    storage::TrovelExportModel row;
    row.id = "x";
    row.format_id = c.format;
    // The row's own id is x while the caller asked for another, which shows that the error text
    // repeats the requested id.
    auto got = ensure_short_form_export(row, "asked");
    EXPECT_EQ(got.has_value(), c.passes) << c.format;
    if (!got) { EXPECT_EQ(got.error().text, "Export not found: asked"); }
  }
  // An absent row gives the same error as a hidden format, so callers can pass the result of a
  // lookup straight in.
  EXPECT_EQ(ensure_short_form_export(std::nullopt, "asked").error().text, "Export not found: asked");
}

}  // namespace
}  // namespace hx::mcp::test
