/*
 * Checks that removing a project deletes both its export rows in the database and its whole
 * folder, and leaves other projects alone. The fixture opens a real database in a temporary folder
 * and registers it with the command state; tests then add rows and folders, send the command and
 * read both sides back. The last test builds a router by hand, without a database, to see the call
 * refused.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "storage/repository/export_publish_repository.h"
#include "storage/repository/export_repository.h"

namespace hx::commands {
namespace {

using hx::test::error_of;

namespace fs = std::filesystem;
using test_support::CommandFixture;

class ProjectRemoval : public CommandFixture {
 protected:
  void SetUp() override {
    auto opened = storage::open_database(dir.path() / "trovel.sqlite3", storage::PoolOptions{});
    ASSERT_TRUE(opened) << opened.error().text;
    db = std::make_shared<storage::Database>(std::move(*opened));
    manage(db);
  }

  // Every export gets exactly one publish row, so the number of publishes left tells how many
  // exports kept theirs.
  void add_export(const std::string& project, const std::string& id) {
    storage::TrovelExportUpsertInput input;
    input.id = id;
    input.format_id = "tiktok";
    input.file_name = id + ".mp4";
    input.relative_path = id + ".mp4";
    input.exported_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(storage::upsert_export(*db, project, input));
    storage::TrovelExportPublishUpsertInput publish;
    publish.export_id = id;
    publish.platform = "youtube";
    publish.status = "succeeded";
    ASSERT_TRUE(storage::upsert_export_publish(*db, publish));
  }

  std::vector<std::string> export_ids(const std::string& project) {
    std::vector<std::string> ids;
    auto rows = storage::list_project_exports(*db, project);
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& row : *rows) ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::int64_t publishes() {
    auto rows = db->query("SELECT COUNT(*) AS n FROM trovel_export_publishes");
    // A failed query gives -1, which cannot be mistaken for an empty table.
    if (!rows || rows->empty()) return -1;
    auto n = rows->front().i64("n");
    return n && *n ? **n : -1;
  }

  Reply remove(const std::string& id) { return call("remove_trovel_project_data_dir", {{"projectId", id}}); }

  hx::test::TempDir dir;
  std::shared_ptr<storage::Database> db;
};

TEST_F(ProjectRemoval, RemovesTheRowsAndTheWholeProjectFolder) {
  add_export("p1", "e1");
  add_export("p1", "e2");
  add_export("p2", "e3");
  fs::create_directories(data("p1") / "exports");
  hx::test::write_file(data("p1") / "exports/e1.mp4", "x");
  // This file lies beside the data folder, so it goes only if the whole project folder is removed.
  hx::test::write_file(projects() / "p1/notes.txt", "beside data");
  fs::create_directories(data("p2"));

  EXPECT_EQ(json_of(remove("p1")), "null");
  EXPECT_TRUE(export_ids("p1").empty());
  EXPECT_EQ(export_ids("p2"), std::vector<std::string>{"e3"});
  // Three publishes were added and two belonged to p1's exports, so one is left.
  EXPECT_EQ(publishes(), 1);
  EXPECT_FALSE(fs::exists(projects() / "p1"));
  EXPECT_TRUE(fs::is_directory(data("p2")));
  EXPECT_TRUE(fs::is_directory(projects()));

  // No folder: the rows still go, and the answer is null.
  add_export("p3", "e4");
  EXPECT_EQ(json_of(remove("p3")), "null");
  EXPECT_TRUE(export_ids("p3").empty());
  // No rows and a folder: the folder goes.
  fs::create_directories(data("p4"));
  EXPECT_EQ(json_of(remove("p4")), "null");
  EXPECT_FALSE(fs::exists(projects() / "p4"));
}

TEST_F(ProjectRemoval, RefusedIdsTouchNeitherRowsNorFolders) {
  add_export("p2", "e3");
  fs::create_directories(data("p2"));
  // Joined to the projects folder, "", "." and "p2/.." would all name that folder itself, and
  // removing it would take every project along. The 129 letters are refused for their length
  // alone.
  const std::vector<std::string> refused = {
      "", "..", ".", "a/b", "a\\b", "p2/..", "a b", "caf\xC3\xA9", std::string(129, 'a')};
  for (const auto& bad : refused) { EXPECT_EQ(error_of(remove(bad)), "Invalid project id: " + bad); }
  EXPECT_EQ(export_ids("p2"), std::vector<std::string>{"e3"});
  EXPECT_EQ(publishes(), 1);
  EXPECT_TRUE(fs::is_directory(data("p2")));
  EXPECT_TRUE(fs::is_directory(projects()));
}

// A plain TEST, because the fixture's SetUp would register the database whose absence is checked
// here.
TEST(ProjectRemovalState, WithoutTheDatabaseTheCallIsRefused) {
  hx::test::FakeHome home;
  Router router(command_table());
  std::promise<Reply> promise;
  auto future = promise.get_future();
  Invocation inv;
  inv.command = "remove_trovel_project_data_dir";
  inv.body = json::Json{{"projectId", "p1"}};
  // The responder holds the promise by reference, so the promise has to be alive when the answer
  // comes; the bounded wait below collects it.
  inv.responder = Responder([&promise](Reply r) { promise.set_value(std::move(r)); });
  ASSERT_TRUE(router.route(std::move(inv)));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto reply = future.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "state `db` is not managed for command `remove_trovel_project_data_dir`");
}

}  // namespace
}  // namespace hx::commands
