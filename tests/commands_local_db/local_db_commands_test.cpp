/*
 * Sends the project, record and database-info commands through the router and compares their
 * answers as exact JSON text, so key order and number form count too. gtest builds a new fixture
 * for each test, so the rows a test reads are ones it stored itself through the put commands.
 * Within a test the case tables run from top to bottom on one database, and later rows rely on
 * what earlier ones stored or deleted. A failure reads as "<error> " plus its text through text(),
 * and as the bare text through error().
 */
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "db_command_fixture.h"

namespace hx::commands {
namespace {

using test_support::parse;

class LocalDbCommands : public test_support::DbCommandFixture {
 protected:
  // Stores a project and requires success: error() answers "<ok> " plus the JSON when a call does
  // not fail, so the first four characters decide. A failed ASSERT here returns from this helper
  // only, and the calling test goes on.
  void put(const char* owner, const char* project) {
    ASSERT_EQ(error("local_project_put", {{"ownerId", owner}, {"project", parse(project)}}).substr(0, 4), "<ok>")
        << project;
  }
};

constexpr const char* kWorkspace = "halvex-local-workspace-v1";

TEST_F(LocalDbCommands, ProjectListAnswersDataAndTotal) {
  json::Json q = {{"ownerId", kWorkspace}, {"page", 1}, {"limit", 10}};
  EXPECT_EQ(text("local_project_list", {{"query", q}}), R"({"data":[],"total":0})");

  // The unknown members z and a must survive the round trip. Answers carry object keys in sorted
  // order, so z, sent before a, comes back last, while the array [2,1] keeps its order.
  put(kWorkspace, R"({"id":"p1","name":"Demo one","updatedAt":"2026-01-01T00:00:01+00:00","z":1,"a":[2,1]})");
  put(kWorkspace, R"({"id":"p2","name":"Zwei","description":"ein DEMO","updatedAt":"2026-01-01T00:00:02+00:00"})");
  put(kWorkspace, R"({"id":"p3","name":"50% sale","updatedAt":"2026-01-01T00:00:03+00:00"})");
  // The name would match the "demo" search below, but the owner differs, so a query that ignored
  // ownerId would answer 4 and 3 as totals instead of 3 and 2.
  put("someone-else", R"({"id":"p4","name":"demo","updatedAt":"2026-01-01T00:00:04+00:00"})");
  struct Case {
    json::Json query;
    const char* answer;
  };
  // Rows come newest updatedAt first, and total counts the matches, not the rows of the page. Page
  // 0 with limit 0 acts as page 1 with limit 1: one row, p3, of 3. For page 9000000000000000000
  // with limit 100 the plain product would overflow 64 bits, yet the answer must be an empty page
  // with the total intact. Search ignores case and covers name and description. "0_" must find
  // nothing: as a LIKE wildcard it would match the "0%" in "50% sale".
  const Case cases[] = {
      {{{"ownerId", kWorkspace}, {"page", 0}, {"limit", 0}},
       R"({"data":[{"id":"p3","name":"50% sale","updatedAt":"2026-01-01T00:00:03+00:00"}],"total":3})"},
      {{{"ownerId", kWorkspace}, {"page", 9000000000000000000}, {"limit", 100}}, R"({"data":[],"total":3})"},
      {{{"ownerId", kWorkspace}, {"page", 1}, {"limit", 10}, {"search", "dEmO"}},
       R"({"data":[{"description":"ein DEMO","id":"p2","name":"Zwei","updatedAt":"2026-01-01T00:00:02+00:00"},)"
       R"({"a":[2,1],"id":"p1","name":"Demo one","updatedAt":"2026-01-01T00:00:01+00:00","z":1}],"total":2})"},
      {{{"ownerId", kWorkspace}, {"page", 1}, {"limit", 10}, {"search", "0%"}},
       R"({"data":[{"id":"p3","name":"50% sale","updatedAt":"2026-01-01T00:00:03+00:00"}],"total":1})"},
      {{{"ownerId", kWorkspace}, {"page", 1}, {"limit", 10}, {"search", "0_"}}, R"({"data":[],"total":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text("local_project_list", {{"query", c.query}}), c.answer) << c.query.dump();
}

TEST_F(LocalDbCommands, ProjectListArgumentErrors) {
  struct Case {
    json::Json args;
    const char* error;
  };
  // Three kinds of failure have distinct texts: the whole argument absent, a field absent inside
  // it, and a value of the wrong type. A page of 1.5 is refused rather than rounded.
  const Case cases[] = {
      {json::Json::object(),
       "invalid args `query` for command `local_project_list`: command local_project_list missing required key query"},
      {{{"query", {{"ownerId", "w"}, {"limit", 1}}}},
       "invalid args `query` for command `local_project_list`: missing field `page`"},
      {{{"query", {{"ownerId", "w"}, {"page", 1.5}, {"limit", 1}}}},
       "invalid args `query` for command `local_project_list`: invalid type: floating point `1.5`, expected i64"},
      {{{"query", "w"}},
       "invalid args `query` for command `local_project_list`: invalid type: string \"w\", expected struct "
       "LocalProjectListQuery"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("local_project_list", c.args), c.error) << c.args.dump();
}

TEST_F(LocalDbCommands, ProjectPutGetDelete) {
  // The put answers the stored form, with keys sorted at both levels: b moves to the front, and c
  // before d inside it.
  EXPECT_EQ(
      text("local_project_put", {{"ownerId", "w"}, {"project", parse(R"({"name":"N","id":"p","b":{"d":1,"c":2}})")}}),
      R"({"b":{"c":2,"d":1},"id":"p","name":"N"})");
  struct Case {
    const char* command;
    json::Json args;
    const char* answer;
  };
  // The order matters. The gets with owner "W" and id "q" show that both parts must match exactly,
  // case included. The refused puts must leave the project as it was. A delete under another owner
  // answers null just as a real one does, so only the get after it proves that the project is
  // still there; the owner's own delete then removes it.
  const Case cases[] = {
      {"local_project_get", {{"id", "p"}, {"ownerId", "w"}}, R"({"b":{"c":2,"d":1},"id":"p","name":"N"})"},
      {"local_project_get", {{"id", "p"}, {"ownerId", "W"}}, "null"},
      {"local_project_get", {{"id", "q"}, {"ownerId", "w"}}, "null"},
      {"local_project_put", {{"ownerId", "w"}, {"project", nullptr}}, "<error> Project id is required"},
      {"local_project_put", {{"ownerId", "w"}, {"project", {{"id", "p"}}}}, "<error> Project name is required"},
      {"local_project_put",
       {{"project", {{"id", "p"}}}},
       "<error> invalid args `ownerId` for command `local_project_put`: command local_project_put missing required key "
       "ownerId"},
      {"local_project_get",
       {{"id", 5}, {"ownerId", "w"}},
       "<error> invalid args `id` for command `local_project_get`: invalid type: integer `5`, expected a string"},
      {"local_project_delete", {{"id", "p"}, {"ownerId", "other"}}, "null"},
      {"local_project_get", {{"id", "p"}, {"ownerId", "w"}}, R"({"b":{"c":2,"d":1},"id":"p","name":"N"})"},
      {"local_project_delete", {{"id", "p"}, {"ownerId", "w"}}, "null"},
      {"local_project_get", {{"id", "p"}, {"ownerId", "w"}}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

TEST_F(LocalDbCommands, RecordsFollowTheirProject) {
  put("w", R"({"id":"p","name":"N"})");
  struct Case {
    const char* command;
    json::Json args;
    const char* answer;
  };
  // A get of an absent record answers null, not an error, and so does deleting one. Empty
  // namespace and key are valid, a null projectId means no link, and the payload may be a bare
  // number such as 1.5. Record "k" stays linked to p for the delete below.
  const Case cases[] = {
      {"local_record_get", {{"namespace", "ns"}, {"key", "k"}}, "null"},
      {"local_record_put",
       {{"namespace", "ns"}, {"key", "k"}, {"projectId", "p"}, {"payload", parse(R"({"b":1,"a":2})")}},
       R"({"a":2,"b":1})"},
      {"local_record_get", {{"namespace", "ns"}, {"key", "k"}}, R"({"a":2,"b":1})"},
      {"local_record_put", {{"namespace", ""}, {"key", ""}, {"projectId", nullptr}, {"payload", 1.5}}, "1.5"},
      {"local_record_get", {{"namespace", ""}, {"key", ""}}, "1.5"},
      {"local_record_put",
       {{"namespace", "ns"}, {"key", "k"}},
       "<error> invalid args `payload` for command `local_record_put`: command local_record_put missing required key "
       "payload"},
      {"local_record_put",
       {{"namespace", "ns"}, {"key", "k"}, {"projectId", 3}, {"payload", 1}},
       "<error> invalid args `projectId` for command `local_record_put`: invalid type: integer `3`, expected a string"},
      {"local_record_delete", {{"namespace", "none"}, {"key", "k"}}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.command, c.args), c.answer) << c.command << " " << c.args.dump();

  auto orphan =
      error("local_record_put", {{"namespace", "ns"}, {"key", "x"}, {"projectId", "missing"}, {"payload", 1}});
  // The text is searched, not compared whole, so wording around SQLite's own message does not
  // matter.
  EXPECT_NE(orphan.find("FOREIGN KEY constraint failed"), std::string::npos) << orphan;
  // The refused put must not leave a row behind.
  EXPECT_EQ(text("local_record_get", {{"namespace", "ns"}, {"key", "x"}}), "null");

  // A put without projectId drops the link; the record then outlives the project.
  ASSERT_TRUE(call("local_record_put", {{"namespace", "ns"}, {"key", "loose"}, {"projectId", "p"}, {"payload", 1}}));
  ASSERT_TRUE(call("local_record_put", {{"namespace", "ns"}, {"key", "loose"}, {"payload", 2}}));
  EXPECT_EQ(text("local_project_delete", {{"id", "p"}, {"ownerId", "w"}}), "null");
  // This record was stored with projectId "p", so deleting the project has taken it along.
  EXPECT_EQ(text("local_record_get", {{"namespace", "ns"}, {"key", "k"}}), "null");
  EXPECT_EQ(text("local_record_get", {{"namespace", "ns"}, {"key", "loose"}}), "2");
  EXPECT_EQ(text("local_record_delete", {{"namespace", "ns"}, {"key", "loose"}}), "null");
  EXPECT_EQ(text("local_record_get", {{"namespace", "ns"}, {"key", "loose"}}), "null");
}

TEST_F(LocalDbCommands, DatabaseInfoNamesTheFileAndTheSqliteVersion) {
  auto answer = call("local_database_info");
  ASSERT_TRUE(answer) << answer.error().text;
  auto info = parse(answer->text().c_str());
  // Key order can be seen only in the raw text; the lookups by name below would pass with any
  // order.
  EXPECT_TRUE(answer->text().starts_with("{\"path\":"));
  EXPECT_EQ(info.at("path"), (dir / "trovel.sqlite3").string());
  // regex_match must cover the whole string, so exactly three dotted numbers pass, whichever
  // SQLite version is linked.
  EXPECT_TRUE(std::regex_match(info.at("sqliteVersion").get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(text("local_database_info"), answer->text());
}

}  // namespace
}  // namespace hx::commands
