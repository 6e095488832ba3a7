/*
 * Checks how project documents are saved, read, listed, searched, paged and deleted. Listing tests
 * plant rows with add_project, set their times with ts() and compare ids through ids_of().
 * Requests for pages come from query(), whose workspace matches the default of ProjectRow. Save
 * tests go through put_project and then read single columns, since the columns and the stored
 * document may differ. Two scopes meet here: list_projects_by_type and list_owner_projects span
 * workspaces, while list_projects_page stays inside one.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "owner_test_db.h"
#include "storage/repository/project_repository.h"

namespace hx::storage {
namespace {

using owners_test::ProjectRow;
using owners_test::TestDb;

// The largest page number the query can carry, used to push the row offset past the 64-bit range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Takes 0 to 59 and pads to two digits, so that comparing the texts gives the same order as
// comparing the times: ts(9) ends in `:09+00:00` and sorts before ts(10).
std::string ts(int second) {
  return "2026-03-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "+00:00";
}

// The ids of the page's documents (each stored as {"id": …}).
std::vector<std::string> ids_of(const LocalProjectListPage& page) {
  // Page order is kept, so callers can check sorting. Each document needs a text `id`.
  std::vector<std::string> out;
  for (const auto& doc : page.data) out.push_back(doc.at("id").get<std::string>());
  return out;
}

// Search, type and sort stay unset, which means no filter and the default order; tests that need
// them assign the fields afterwards.
LocalProjectListQuery query(std::int64_t page, std::int64_t limit) {
  LocalProjectListQuery q;
  q.owner_id = "halvex-local-workspace-v1";
  q.page = page;
  q.limit = limit;
  return q;
}

TEST(ProjectRepository, ListByTypeSpansWorkspacesNewestUpdateFirst) {
  TestDb t;
  // Update times do not follow insertion order, so the expected order b, a can come from sorting
  // alone. The two rows also sit in different workspaces.
  t.add_project({.id = "a", .name = "A", .owner_id = "w1", .updated_at = ts(1)});
  t.add_project({.id = "b", .name = "B", .owner_id = "w2", .updated_at = ts(3)});
  t.add_project({.id = "c", .name = "C", .project_type = "other", .updated_at = ts(2)});
  t.add_project({.id = "d", .name = "D", .project_type = "", .updated_at = ts(4)});

  auto trovel = list_projects_by_type(t.db, "trovel");
  ASSERT_TRUE(trovel) << trovel.error().text;
  EXPECT_EQ(*trovel, (std::vector<ProjectSummary>{{"b", "B", "trovel"}, {"a", "A", "trovel"}}));

  // No type lists all four rows, whatever their type or workspace.
  auto all = list_projects_by_type(t.db, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].id, "d");
  EXPECT_EQ((*all)[3].id, "a");

  // Here an empty string is a real filter that matches an empty type. In list_projects_page an
  // empty type means no filter.
  auto empty_type = list_projects_by_type(t.db, "");
  ASSERT_TRUE(empty_type);
  EXPECT_EQ(*empty_type, (std::vector<ProjectSummary>{{"d", "D", ""}}));

  EXPECT_EQ(json::dump(project_summary_to_json((*trovel)[0])), R"({"id":"b","name":"B","projectType":"trovel"})");
}

TEST(ProjectRepository, PagingClampsPageAndLimit) {
  TestDb t;
  // p1 … p5, p5 updated last.
  for (int i = 1; i <= 5; ++i) t.add_project({.id = "p" + std::to_string(i), .name = "n", .updated_at = ts(i)});
  using Ids = std::vector<std::string>;
  struct Case {
    std::int64_t page, limit;
    Ids ids;
  };
  // Page and limit are raised to at least 1, so page 2 with limit -1 skips one row and gives `p4`.
  // The huge pages guard the offset (page - 1) * limit. For kMax / 2 and limit 3 it is 3 * 2^62 -
  // 6, which would wrap to a negative number, and SQLite treats a negative offset as 0 and would
  // return the first rows. The smallest page number needs clamping before 1 is subtracted.
  const Case cases[] = {
      {1, 2, {"p5", "p4"}},
      {0, 2, {"p5", "p4"}},
      {-3, 2, {"p5", "p4"}},
      {2, 2, {"p3", "p2"}},
      {3, 2, {"p1"}},
      {4, 2, {}},
      {1, 0, {"p5"}},
      {2, -1, {"p4"}},
      {1000, 10, {}},
      {kMax, 100, {}},
      {kMax, 1, {}},
      {kMax / 2, 3, {}},
      {std::numeric_limits<std::int64_t>::min(), 1, {"p5"}},
  };
  for (const auto& c : cases) {
    auto page = list_projects_page(t.db, query(c.page, c.limit));
    ASSERT_TRUE(page) << c.page << "/" << c.limit << ": " << page.error().text;
    EXPECT_EQ(ids_of(*page), c.ids) << c.page << "/" << c.limit;
    // The total covers all matching rows, even when the page lies past the end and is empty.
    EXPECT_EQ(page->total, 5) << c.page << "/" << c.limit;
  }
}

TEST(ProjectRepository, PageSizeIsCappedAtOneHundred) {
  TestDb t;
  // A single transaction spares a separate commit for each of the 130 inserts. The documents are
  // `{}` without an id, so this test checks sizes and does not call ids_of().
  auto filled = t.db.transaction([&](sql::Connection& c) -> Status {
    for (int i = 0; i < 130; ++i) {
      HX_TRY(c.execute(
          "INSERT INTO local_projects (id, owner_id, name, project_type, payload_json, created_at, updated_at) "
          "VALUES (?, 'halvex-local-workspace-v1', 'n', 'trovel', '{}', '2026', '2026')",
          {sql::text("p" + std::to_string(i))}));
    }
    return ok();
  });
  ASSERT_TRUE(filled) << filled.error().text;
  auto page = list_projects_page(t.db, query(1, 500));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->data.size(), 100u);
  EXPECT_EQ(page->total, 130);
  // The offset has to use the capped limit: page 2 skips 100 rows and finds the last 30. Computed
  // from 500, it would skip everything.
  auto second = list_projects_page(t.db, query(2, 500));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data.size(), 30u);
}

TEST(ProjectRepository, SearchFoldsCaseOnBothSidesAndTakesEveryCharacterLiterally) {
  TestDb t;
  // The word sits in the name here and in the description of the next row, and a search has to
  // find both.
  t.add_project({.id = "demo-name", .name = "my demo reel"});
  t.add_project({.id = "demo-desc", .name = "Other", .description = "A DEMO inside"});
  // A null description must not keep the row from being found by its name.
  t.add_project({.id = "plain", .name = "Plain", .description = std::nullopt});
  // Paired with `fifty`: if `%` worked as a LIKE wildcard, searching `50%` would also return `50
  // and more`. In the same way `abc` is the decoy for `a_c`.
  t.add_project({.id = "percent", .name = "50% off"});
  t.add_project({.id = "fifty", .name = "50 and more"});
  t.add_project({.id = "abc", .name = "abc"});
  t.add_project({.id = "underscore", .name = "a_c"});
  // Upper and lower case accents stand in one name, so folding is needed on the stored text as
  // well as on the search, and for more than ASCII letters.
  t.add_project({.id = "accent", .name = "ÉCOLE d'été"});
  t.add_project({.id = "street", .name = "Hauptstraße"});
  t.add_project({.id = "greek", .name = "ΣΊΣΥΦΟΣ"});
  t.add_project({.id = "blank", .name = "two  spaces"});
  // Contains the word but belongs to another workspace, so neither the ids nor the total may
  // include it.
  t.add_project({.id = "other-ws", .name = "demo elsewhere", .owner_id = "someone-else"});
  using Ids = std::vector<std::string>;
  struct Case {
    std::optional<std::string> search;
    Ids ids;  // sorted
  };
  // Full case folding turns `ß` into `ss`, so `STRASSE` is found inside `Hauptstraße`, and the
  // final sigma of the lower-case Greek word equals the others. Two spaces are searched as they
  // are, not trimmed to nothing, and occur in one name.
  const Case cases[] = {
      {"Demo", {"demo-desc", "demo-name"}},
      {"50%", {"percent"}},
      {"a_c", {"underscore"}},
      {"%", {"percent"}},
      {"_", {"underscore"}},
      {"école", {"accent"}},
      {"ÉTÉ", {"accent"}},
      {"STRASSE", {"street"}},
      {"σίσυφος", {"greek"}},
      {"  ", {"blank"}},
      {"plain", {"plain"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    auto q = query(1, 100);
    q.search = c.search;
    auto page = list_projects_page(t.db, q);
    ASSERT_TRUE(page) << *c.search << ": " << page.error().text;
    auto ids = ids_of(*page);
    // All rows share the same update time, so their order says nothing here; sorting makes the
    // comparison stable.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << *c.search;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.ids.size())) << *c.search;
  }
  // An absent search and an empty one both switch the filter off.
  for (std::optional<std::string> none : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto q = query(1, 100);
    q.search = none;
    auto page = list_projects_page(t.db, q);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 11);  // every project of the workspace, none of the other one
  }
}

TEST(ProjectRepository, TypeFilterAndSortOrder) {
  TestDb t;
  // Creation and update times run in opposite directions: this row is the oldest by creation and
  // the newest by update, with `caps` in the middle both ways. The two sort orders therefore give
  // reversed lists.
  t.add_project({.id = "old-new", .name = "n", .created_at = ts(1), .updated_at = ts(9)});
  t.add_project({.id = "new-old", .name = "n", .created_at = ts(8), .updated_at = ts(2)});
  t.add_project({.id = "caps", .name = "n", .project_type = "TROVEL", .created_at = ts(5), .updated_at = ts(5)});
  using Ids = std::vector<std::string>;
  struct Case {
    std::optional<std::string> type, sort;
    Ids ids;
  };
  // Creation order needs the exact text `createdAt`. Other spellings, even a leading space, fall
  // back to update order without an error. Types are case-sensitive, so `trovel` leaves out
  // `caps`.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"old-new", "caps", "new-old"}},
      {"", "createdAt", {"new-old", "caps", "old-new"}},
      {"trovel", "createdAt", {"new-old", "old-new"}},
      {"trovel", "createdat", {"old-new", "new-old"}},
      {"trovel", "updatedAt", {"old-new", "new-old"}},
      {"trovel", " createdAt", {"old-new", "new-old"}},
      {"TROVEL", std::nullopt, {"caps"}},
  };
  for (const auto& c : cases) {
    auto q = query(1, 10);
    q.project_type = c.type;
    q.sort_by = c.sort;
    auto page = list_projects_page(t.db, q);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(ids_of(*page), c.ids) << c.type.value_or("<none>") << " " << c.sort.value_or("<none>");
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.ids.size()));
  }
}

TEST(ProjectRepository, PageJsonHasDataThenTotalWithDocumentsInKeyOrder) {
  TestDb t;
  // Object keys are given out of order at two levels and come out sorted, while the array [3,1]
  // keeps its order.
  t.add_project({.id = "p", .name = "n", .payload = R"({"id":"p","b":{"z":1,"y":[3,1]},"a":null})"});
  auto page = list_projects_page(t.db, query(1, 10));
  ASSERT_TRUE(page);
  EXPECT_EQ(json::dump(local_project_list_page_to_json(*page)),
            R"({"data":[{"a":null,"b":{"y":[3,1],"z":1},"id":"p"}],"total":1})");
  // A default page must already be a valid empty answer, with an empty array instead of null.
  LocalProjectListPage empty;
  EXPECT_EQ(json::dump(local_project_list_page_to_json(empty)), R"({"data":[],"total":0})");
}

TEST(ProjectRepository, QueryReaderMessages) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // Whole-number floats are refused: 1e2 is reported as `100.0`. That row also lacks two fields,
  // yet the wrong type is reported first.
  const Case cases[] = {
      {R"({"ownerId":"w","page":1,"limit":10})", ""},
      {R"({"ownerId":"w","page":1,"limit":10,"search":null,"projectType":null,"sortBy":null,"x":1})", ""},
      {R"({"ownerId":"w","limit":10})", "missing field `page`"},
      {R"({"ownerId":"w","page":1})", "missing field `limit`"},
      {R"({"page":1,"limit":1})", "missing field `ownerId`"},
      {R"({"ownerId":"w","page":1.0,"limit":10})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"ownerId":"w","page":"1","limit":10})", "invalid type: string \"1\", expected i64"},
      {R"({"ownerId":"w","page":1,"limit":10,"search":5})", "invalid type: integer `5`, expected a string"},
      {R"({"limit":1e2})", "invalid type: floating point `100.0`, expected i64"},
      {R"([1])", "invalid type: sequence, expected struct LocalProjectListQuery"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto q = read_local_project_list_query(*value);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(q) << c.json << ": " << q.error().text;
    } else {
      ASSERT_FALSE(q) << c.json;
      EXPECT_EQ(q.error().text, c.error) << c.json;
    }
  }
  // This page is 2^63, one more than a signed 64-bit integer can hold. It has to be refused, not
  // wrapped to a negative page.
  auto big = json::parse(R"({"ownerId":"w","page":9223372036854775808,"limit":1})");
  ASSERT_TRUE(big);
  EXPECT_FALSE(read_local_project_list_query(*big));
  // The reader passes -3 and 500 on unchanged; limiting them is left to list_projects_page.
  auto q = read_local_project_list_query(*json::parse(R"({"ownerId":"w","page":-3,"limit":500,"sortBy":"createdAt"})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->page, -3);
  EXPECT_EQ(q->limit, 500);
  EXPECT_EQ(q->sort_by, "createdAt");
}

TEST(ProjectRepository, PutStoresColumnsFromTheDocumentAndKeepsCreationAndOwnerLink) {
  TestDb t;
  // Description and project type are absent, so the first shows as null in its column and the
  // second falls back to `trovel`.
  auto doc = *json::parse(R"({"name":"First","id":"p1","createdAt":"c1","updatedAt":"u1","extra":[2,1]})");
  auto put = put_project(t.db, "w1", doc);
  ASSERT_TRUE(put) << put.error().text;
  EXPECT_EQ(*put, doc);
  // Column names cannot be bound as parameters, so the name is joined into the statement. Only
  // literals are passed in.
  auto col = [&](const char* column) {
    return t.text(std::string("SELECT ") + column + " AS v FROM local_projects WHERE id = ?", "p1");
  };
  EXPECT_EQ(col("owner_id"), "w1");
  EXPECT_EQ(col("project_type"), "trovel");
  EXPECT_EQ(col("description"), "<null>");
  EXPECT_EQ(col("payload_json"), R"({"createdAt":"c1","extra":[2,1],"id":"p1","name":"First","updatedAt":"u1"})");
  // Set outside the document, so the next save would lose this link if it rewrote the whole row.
  ASSERT_TRUE(t.db.execute("UPDATE local_projects SET trovel_owner_id = 'o1' WHERE id = 'p1'"));
  // Deleting a project also deletes its local_records, so this row would vanish if a save removed
  // and re-inserted the project.
  ASSERT_TRUE(
      t.db.execute("INSERT INTO local_records (namespace, record_key, project_id, payload_json, updated_at) "
                   "VALUES ('ns', 'k', 'p1', '1', 'now')"));

  // Saved under another workspace, the known id moves the row to `w2` instead of adding a second
  // one. The new creation time `c2` is ignored in the column.
  auto again = *json::parse(
      R"({"id":"p1","name":"Second","description":"","projectType":"X","createdAt":"c2","updatedAt":"u2"})");
  ASSERT_TRUE(put_project(t.db, "w2", again));
  EXPECT_EQ(col("owner_id"), "w2");
  EXPECT_EQ(col("name"), "Second");
  EXPECT_EQ(col("description"), "");
  EXPECT_EQ(col("project_type"), "X");
  EXPECT_EQ(col("created_at"), "c1");
  EXPECT_EQ(col("updated_at"), "u2");
  EXPECT_EQ(col("trovel_owner_id"), "o1");
  // Updated in place: the record of the project is still there.
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM local_records"), 1);

  // Values that are no texts count as missing.
  ASSERT_TRUE(put_project(t.db, "w2", *json::parse(R"({"id":"p1","name":"","description":5,"updatedAt":7})")));
  EXPECT_EQ(col("name"), "");
  EXPECT_EQ(col("description"), "<null>");
  // The number 7 is not taken as a time, so the column holds a generated timestamp instead.
  EXPECT_TRUE(col("updated_at").ends_with("+00:00"));
  // The stored document keeps the values as they were given, even where the columns replaced them.
  EXPECT_EQ(col("payload_json"), R"({"description":5,"id":"p1","name":"","updatedAt":7})");
}

TEST(ProjectRepository, PutRefusesDocumentsWithoutTextIdOrName) {
  TestDb t;
  struct Case {
    const char* json;
    const char* error;
  };
  // Anything that is not an object fails on the id, just as an object with a numeric id does. The
  // name is looked at once the id is accepted.
  const Case cases[] = {
      {"[1]", "Project id is required"},
      {"\"p\"", "Project id is required"},
      {"null", "Project id is required"},
      {"3", "Project id is required"},
      {R"({"id":4,"name":"n"})", "Project id is required"},
      {R"({"id":"p"})", "Project name is required"},
      {R"({"id":"p","name":null})", "Project name is required"},
  };
  for (const auto& c : cases) {
    auto put = put_project(t.db, "w", *json::parse(c.json));
    ASSERT_FALSE(put) << c.json;
    EXPECT_EQ(put.error().text, c.error) << c.json;
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM local_projects"), 0);
}

TEST(ProjectRepository, GetAndDeleteNeedTheWorkspace) {
  TestDb t;
  ASSERT_TRUE(put_project(t.db, "w", *json::parse(R"({"id":"p","name":"n","b":1,"a":2})")));
  // The project gets one row in each of two dependent tables, because deletion treats them
  // differently.
  ASSERT_TRUE(
      t.db.execute("INSERT INTO local_records (namespace, record_key, project_id, payload_json, updated_at) "
                   "VALUES ('ns', 'k', 'p', '1', 'now')"));
  ASSERT_TRUE(t.db.execute(
      "INSERT INTO trovel_exports (id, project_id, clip_index, format_id, file_name, relative_path, width, height, "
      "file_size, exported_at, transcript_plain, transcript_timestamped, social_title, social_short_description, "
      "social_description, social_description_timestamped, social_hashtags, created_at, updated_at) VALUES "
      "('e', 'p', 0, 'tiktok', 'f.mp4', 'exports/f.mp4', 1, 1, 1, 'x', '', '', '', '', '', '', '', 'x', 'x')"));

  // The wrong workspace reads as not found: a successful call with an empty optional, not an
  // error.
  auto other = get_project(t.db, "p", "w2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto got = get_project(t.db, "p", "w");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(json::dump(**got), R"({"a":2,"b":1,"id":"p","name":"n"})");

  // Neither a wrong workspace nor an unknown id is an error, and the row count proves that nothing
  // was removed.
  ASSERT_TRUE(delete_project(t.db, "p", "w2"));
  ASSERT_TRUE(delete_project(t.db, "nope", "w"));
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM local_projects"), 1);
  ASSERT_TRUE(delete_project(t.db, "p", "w"));
  auto gone = get_project(t.db, "p", "w");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM local_records"), 0);
  // The export entry outlives its project, while the record above is removed along with it.
  EXPECT_EQ(t.count("SELECT COUNT(*) AS n FROM trovel_exports"), 1);
}

TEST(ProjectRepository, OwnerProjectsAreComparedExactly) {
  TestDb t;
  t.add_project(
      {.id = "a", .name = "A", .project_type = "x", .owner_id = "w1", .updated_at = ts(1), .trovel_owner_id = "o1"});
  t.add_project({.id = "b", .name = "B", .owner_id = "w2", .updated_at = ts(2), .trovel_owner_id = "o1"});
  // `O1` differs from `o1` in case alone and must stay out, although this row is newer than both
  // matches.
  t.add_project({.id = "c", .name = "C", .updated_at = ts(3), .trovel_owner_id = "O1"});
  t.add_project({.id = "d", .name = "D", .updated_at = ts(4)});
  auto listed = list_owner_projects(t.db, "o1");
  ASSERT_TRUE(listed);
  // Newest update first, across two workspaces and two project types.
  EXPECT_EQ(*listed, (std::vector<ProjectSummary>{{"b", "B", "trovel"}, {"a", "A", "x"}}));
  auto none = list_owner_projects(t.db, "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace hx::storage
