// The start-up purge: what it removes and the lines it logs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "storage_purge/purge_fixture.h"
#include "trovel/export_purge/startup_purge.h"

namespace hx::trovel {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The missing-file purge runs before the orphan purge, and each logs one line only when it removed
// something. A start with nothing stale is therefore silent.
TEST(StartupExportPurge, LogsEachCountInOrder) {
  struct Case {
    const char* name;
    // A function rather than ready data, because each case fills its own new fixture inside the
    // loop.
    std::function<void(test::ExportsFixture&)> setup;
    Strings lines;
    // Ids of the rows that must survive. In the last case the orphan is not among the 2 missing
    // exports, so each row is counted by one purge only.
    Strings left;
  };
  const std::vector<Case> cases = {
      {"nothing stale",
       [](test::ExportsFixture& f) {
         f.add_project("a");
         f.add_export("e1", "a", "one.mp4");
       },
       {},
       {"e1"}},
      {"one file deleted by hand",
       [](test::ExportsFixture& f) {
         f.add_project("a");
         f.add_export("e1", "a", "one.mp4");
         f.add_export("e2", "a", "two.mp4");
         fs::remove(f.exports_dir("a") / "two.mp4");
       },
       {"[app_lib::app::bootstrap][INFO] Purged 1 trovel exports missing on disk"},
       {"e1"}},
      {"both purges remove rows",
       [](test::ExportsFixture& f) {
         f.add_project("a");
         f.add_export("e1", "a", "one.mp4");
         f.add_export("gone1", "a", "gone1.mp4", false);
         f.add_export("gone2", "a", "gone2.mp4", false);
         f.add_export("orphan", "deleted-project", "orphan.mp4");
       },
       {"[app_lib::app::bootstrap][INFO] Purged 2 trovel exports missing on disk",
        "[app_lib::app::bootstrap][INFO] Purged 1 orphaned trovel exports"},
       {"e1"}},
  };
  for (const auto& c : cases) {
    // The capture starts after the setup, so the lines compared come from the purge run.
    test::ExportsFixture f;
    c.setup(f);
    test::LogCapture log;
    run_startup_export_purge(f.db());
    EXPECT_EQ(log.tails(), c.lines) << c.name;
    EXPECT_EQ(f.export_ids(), c.left) << c.name;
  }
}

TEST(StartupExportPurge, AFirstStartWithoutProjectsFolderPurgesNothingMissingQuietly) {
  test::ExportsFixture f;
  f.add_project("a");
  f.add_export("e1", "a", "one.mp4");
  f.add_export("e2", "a", "two.mp4");
  f.add_export("orphan", "deleted-project", "orphan.mp4");
  // With the whole projects folder gone every export file is missing, yet e1 and e2 must stay: an
  // absent root is not taken as proof that files were deleted. The orphan is still removed, since
  // that purge does not need the folder.
  fs::remove_all(f.projects_root());

  test::LogCapture log;
  run_startup_export_purge(f.db());
  EXPECT_EQ(log.tails(), (Strings{"[app_lib::app::bootstrap][INFO] Purged 1 orphaned trovel exports"}));
  EXPECT_EQ(f.export_ids(), (Strings{"e1", "e2"}));
}

TEST(StartupExportPurge, ALockedDatabaseFailsEachPurgeWithAWarnLine) {
  test::ExportsFixture f(std::chrono::milliseconds(50));
  f.add_project("a");
  f.add_export("gone", "a", "gone.mp4", false);
  // Keeps the projects folder present. Without it the missing purge removes nothing, as the
  // first-start test shows, and might never meet the lock.
  fs::create_directories(f.exports_dir("a"));
  f.add_export("orphan", "deleted-project", "orphan.mp4");

  // Another writer holds the write lock for the whole run.
  auto other = storage::sql::Connection::open(f.db().path());
  ASSERT_TRUE(other);
  // IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for the first
  // write and leave the purge unblocked.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));

  test::LogCapture log;
  run_startup_export_purge(f.db());
  ASSERT_TRUE(other->exec("ROLLBACK"));
  // Two lines show that a failure of the first purge does not stop the second, and the call itself
  // returns normally.
  EXPECT_EQ(log.tails(),
            (Strings{"[app_lib::app::bootstrap][WARN] Failed to purge missing trovel exports: Query Error: database "
                     "is locked",
                     "[app_lib::app::bootstrap][WARN] Failed to purge orphaned trovel exports: Query Error: database "
                     "is locked"}));
  // A failed purge must leave its rows in place, so a later start can try again.
  EXPECT_EQ(f.export_ids(), (Strings{"gone", "orphan"}));
}

TEST(StartupExportPurge, RunsInTheBackground) {
  test::ExportsFixture f;
  f.add_project("a");
  f.add_export("gone", "a", "gone.mp4", false);
  fs::create_directories(f.exports_dir("a"));

  // The capture has to exist before the background work starts, or its line could be missed.
  test::LogCapture log;
  purge_exports_on_startup(f.shared_db());
  // Polls for at most 500 times 10 ms, about five seconds, and stops at the first line. The line
  // carries the number removed, so the rows are already gone when it appears.
  for (int i = 0; i < 500 && log.tails().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.tails(), (Strings{"[app_lib::app::bootstrap][INFO] Purged 1 trovel exports missing on disk"}));
  EXPECT_TRUE(f.export_ids().empty());
}

}  // namespace
}  // namespace hx::trovel
