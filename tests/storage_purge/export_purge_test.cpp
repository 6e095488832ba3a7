// The purges of export rows over a real database file and real project
// folders in a fake Documents folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "purge_fixture.h"
#include "storage/export_purge.h"
#include "trovel/export_purge/project_folder_probe.h"

namespace hx::storage {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// One project "a" with a row for every kind of file state, and a project "b"
// with one missing file.
void add_library(test::ExportsFixture& f) {
  // Only the database rows of the projects are made here. A project's folder on disk appears once
  // something is written under it.
  f.add_project("a");
  f.add_project("b");
  f.add_export("a-present", "a", "present.mp4");
  // The `false` leaves out the file, so the row names a video that was never on disk, which is how
  // a deleted file looks to the purge.
  f.add_export("a-deleted", "a", "deleted.mp4", false);
  f.add_export("a-folder", "a", "folder.mp4", false);
  // The path exists but is a directory. The purge must still count the row as missing, so a plain
  // "does it exist" test would not be enough.
  fs::create_directories(f.exports_dir("a") / "folder.mp4");
  f.add_export("a-dangling", "a", "dangling.mp4", false);
  // The target `nowhere.mp4` is never made, so following this link leads to nothing and the row
  // counts as missing.
  fs::create_symlink(f.exports_dir("a") / "nowhere.mp4", f.exports_dir("a") / "dangling.mp4");
  f.add_export("a-linked", "a", "linked.mp4", false);
  // This link leads to a real file, so its row has to stay. Together with the dangling link it
  // shows that links are followed, not refused.
  fs::create_symlink(f.exports_dir("a") / "present.mp4", f.exports_dir("a") / "linked.mp4");
  f.add_export("a-dots", "a", "../escape.mp4", false);
  f.add_export("a-empty-name", "a", "", false);
  f.add_export("b-deleted", "b", "gone.mp4", false);
  // An unrelated file brings b's exports folder into being. Without a readable folder the row
  // `b-deleted` would be kept with a warning instead of being purged.
  f.write_export_file("b", "other.mp4");
  f.add_publish("pub-present", "a-present", "tiktok");
  f.add_publish("pub-deleted-1", "a-deleted", "tiktok");
  // A second publish of the same export: both must go with the row, not just the first one found.
  f.add_publish("pub-deleted-2", "a-deleted", "youtube");
  f.add_publish("pub-b", "b-deleted", "youtube");
}

TEST(PurgeMissingExports, RemovesRowsWhoseFileIsGoneWithTheirPublishes) {
  test::ExportsFixture f;
  add_library(f);

  trovel::ProjectFolderProbe probe;
  // Limited to project "a", so `b-deleted` has to survive this call although its file is missing
  // too.
  auto a = purge_missing_exports(f.db(), probe, std::string_view("a"));
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(*a, 5u);  // deleted, folder, dangling link, "..", empty name
  EXPECT_EQ(f.export_ids(), (Strings{"a-linked", "a-present", "b-deleted"}));
  EXPECT_EQ(f.publish_ids(), (Strings{"pub-b", "pub-present"}));

  trovel::ProjectFolderProbe all;
  // With no project given the purge covers every project. Those of "a" are already done, so the
  // one row left to remove is `b-deleted`, and `pub-b` goes with it.
  auto rest = purge_missing_exports(f.db(), all, std::nullopt);
  ASSERT_TRUE(rest) << rest.error().text;
  EXPECT_EQ(*rest, 1u);
  EXPECT_EQ(f.export_ids(), (Strings{"a-linked", "a-present"}));
  EXPECT_EQ(f.publish_ids(), (Strings{"pub-present"}));
  // Files are never touched.
  EXPECT_TRUE(fs::is_directory(f.exports_dir("a") / "folder.mp4"));
}

TEST(PurgeMissingExports, NothingToRemoveSendsNoDelete) {
  struct Case {
    const char* name;
    std::function<void(test::ExportsFixture&)> setup;
  };
  const std::vector<Case> cases = {
      {"no exports", [](test::ExportsFixture&) {}},
      {"every file present",
       [](test::ExportsFixture& f) {
         f.add_project("a");
         f.add_export("e1", "a", "one.mp4");
         f.add_export("e2", "a", "two.mp4");
       }},
  };
  for (const auto& c : cases) {
    test::ExportsFixture f;
    c.setup(f);
    // The trace also holds the statements of the setup. Clearing it here leaves just those of the
    // two purges to be counted.
    f.trace().clear();
    trovel::ProjectFolderProbe probe;
    auto missing = purge_missing_exports(f.db(), probe, std::nullopt);
    auto orphaned = purge_orphaned_exports(f.db());
    ASSERT_TRUE(missing && orphaned) << c.name;
    EXPECT_EQ(*missing, 0u) << c.name;
    EXPECT_EQ(*orphaned, 0u) << c.name;
    // A DELETE that matched no rows would also give a count of 0 above, so the trace is what shows
    // that none was sent. The match is on the exact upper-case start of the statement.
    EXPECT_EQ(f.trace().count("DELETE"), 0u) << c.name;
  }
}

// A projects folder that cannot be looked into says nothing about single files, so no row may go.
// An absent folder is a quiet success with 0 removed, while one that exists but cannot be listed
// is an error.
TEST(PurgeMissingExports, DeletesNothingWhenTheProjectsFolderCannotBeRead) {
  struct Case {
    const char* name;
    // Breaks the folders; answers the expected error text, none for a folder
    // that is not there yet (nothing to purge, quietly).
    std::function<std::optional<std::string>(test::ExportsFixture&)> breakage;
  };
  const std::vector<Case> cases = {
      {"projects folder not made yet",
       [](test::ExportsFixture& f) {
         fs::remove_all(f.projects_root());
         return std::nullopt;
       }},
      {"Documents folder not made yet",
       [](test::ExportsFixture& f) {
         // The projects folder lies below Documents, so this takes away both levels.
         fs::remove_all(f.home().documents());
         return std::nullopt;
       }},
      {"projects folder replaced by a file",
       [](test::ExportsFixture& f) -> std::optional<std::string> {
         // The folder has to go first, since a file cannot be written to a path that is still a
         // directory.
         fs::remove_all(f.projects_root());
         test::write_file(f.projects_root(), "not a folder");
         return "Cannot read trovel projects folder " + f.projects_root().string() + ": Not a directory (os error 20)";
       }},
  };
  for (const auto& c : cases) {
    test::ExportsFixture f;
    add_library(f);
    // Taken before the breakage, which touches folders and no rows, so the final comparison shows
    // whether the purge itself removed anything.
    const auto before = f.export_ids();
    const auto expected = c.breakage(f);
    trovel::ProjectFolderProbe probe;
    test::LogCapture log;
    auto purged = purge_missing_exports(f.db(), probe, std::nullopt);
    if (expected) {
      ASSERT_FALSE(purged) << c.name;
      EXPECT_EQ(purged.error().text, *expected) << c.name;
    } else {
      ASSERT_TRUE(purged) << c.name << ": " << purged.error().text;
      EXPECT_EQ(*purged, 0u) << c.name;
      // An absent folder must not even leave a log line.
      EXPECT_TRUE(log.tails().empty()) << c.name;
    }
    EXPECT_EQ(f.export_ids(), before) << c.name;
  }
}

TEST(PurgeMissingExports, DeletesNothingWhenDocumentsCannotBeResolved) {
  test::ExportsFixture f;
  add_library(f);
  const auto before = f.export_ids();
  // With neither variable set there is no way to find Documents. The fixture comes first, as its
  // rows and folders are made while the home is still known; both variables are dropped before the
  // fixture is destroyed.
  test::ScopedEnv docs("XDG_DOCUMENTS_DIR", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);

  trovel::ProjectFolderProbe probe;
  auto purged = purge_missing_exports(f.db(), probe, std::nullopt);
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().text, "Cannot resolve Documents directory: unknown path");
  EXPECT_EQ(f.export_ids(), before);
}

// Three folder states side by side: "a" has a readable exports folder, "nofolder" has none, and
// "filefolder" has a file in its place. Only the missing file of "a" is certain, so one row goes
// and three stay.
TEST(PurgeMissingExports, KeepsRowsOfAnExportsFolderThatCannotBeReadWithOneWarnLine) {
  test::ExportsFixture f;
  f.add_project("a");
  f.add_project("nofolder");
  f.add_project("filefolder");
  f.add_export("a-deleted", "a", "deleted.mp4", false);
  f.write_export_file("a", "other.mp4");
  f.add_export("n1", "nofolder", "one.mp4", false);
  f.add_export("n2", "nofolder", "two.mp4", false);
  // Only the parent `data` is made, which leaves the name `exports` free for a plain file.
  fs::create_directories(f.exports_dir("filefolder").parent_path());
  test::write_file(f.exports_dir("filefolder"), "a file where the exports folder belongs");
  f.add_export("x1", "filefolder", "one.mp4", false);

  test::LogCapture log;
  trovel::ProjectFolderProbe probe;
  auto purged = purge_missing_exports(f.db(), probe, std::nullopt);
  ASSERT_TRUE(purged) << purged.error().text;
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(f.export_ids(), (Strings{"n1", "n2", "x1"}));
  const auto lines = log.tails();
  // Three rows in two unreadable folders still give a single line, which carries the total of 3.
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match at the very start only, so this is a "starts
  // with" test. What follows the colon is left open.
  EXPECT_EQ(lines[0].rfind("[app_lib::storage::export_cleanup][WARN] Kept 3 trovel exports whose exports folder "
                           "could not be read: ",
                           0),
            0u)
      << lines[0];
}

// A probe that runs `between` once, when the purge asks again just before
// deleting, as another writer would between the listing and the delete.
class InterleavingProbe : public ExportFileProbe {
 public:
  explicit InterleavingProbe(std::function<void()> between) : between_(std::move(between)) {}
  Status check_root() override {
    // Call 1 comes before the listing and call 2 before the delete. The change is made ahead of
    // the real check, so the second round of checks already sees it.
    if (++roots_ == 2) between_();
    return real_.check_root();
  }
  ExportFileCheck check(std::string_view project_id, std::string_view file_name) override {
    return real_.check(project_id, file_name);
  }

 private:
  trovel::ProjectFolderProbe real_;
  std::function<void()> between_;
  // Counts over the life of the probe, so each purge needs a new one for `between_` to run at the
  // right moment.
  int roots_ = 0;
};

TEST(PurgeMissingExports, ARowWrittenDuringThePurgeSurvives) {
  struct Case {
    const char* name;
    std::function<void(test::ExportsFixture&)> between;
  };
  const std::vector<Case> cases = {
      {"row saved again",
       [](test::ExportsFixture& f) {
         // The file stays missing and only `updated_at` changes. The row must survive because it
         // is no longer the row that was listed. A failed assert here leaves just this lambda, not
         // the test.
         ASSERT_TRUE(
             f.db().execute("UPDATE trovel_exports SET updated_at = '2026-03-01T00:00:00+00:00' "
                            "WHERE id = 'late'"));
       }},
      {"file written", [](test::ExportsFixture& f) { f.write_export_file("a", "late.mp4"); }},
  };
  for (const auto& c : cases) {
    test::ExportsFixture f;
    f.add_project("a");
    f.add_export("late", "a", "late.mp4", false);
    f.add_export("gone", "a", "gone.mp4", false);
    // Neither export writes a file, so the folder is made by hand. Otherwise both rows would be
    // kept as unreadable and `gone` would not be purged.
    fs::create_directories(f.exports_dir("a"));
    f.add_publish("pub-late", "late", "tiktok");
    InterleavingProbe probe([&] { c.between(f); });
    auto purged = purge_missing_exports(f.db(), probe, std::nullopt);
    ASSERT_TRUE(purged) << c.name << ": " << purged.error().text;
    // `gone` is the one removed. It shows that a change to one row protects that row alone and
    // does not call off the purge.
    EXPECT_EQ(*purged, 1u) << c.name;
    EXPECT_EQ(f.export_ids(), (Strings{"late"})) << c.name;
    EXPECT_EQ(f.publish_ids(), (Strings{"pub-late"})) << c.name;
  }
}

TEST(PurgeOrphanedExports, RemovesRowsWithoutATrovelProject) {
  test::ExportsFixture f;
  f.add_project("trovel-project");
  f.add_project("other-type", "studio");
  f.add_project("capital-type", "TROVEL");
  f.add_export("kept", "trovel-project", "kept.mp4");
  // This purge takes no probe and looks at rows alone: a missing file does not make an export an
  // orphan, and the files of the rows below do not save them.
  f.add_export("kept-no-file", "trovel-project", "nofile.mp4", false);
  f.add_export("no-project", "deleted-project", "file.mp4");
  f.add_export("other-type", "other-type", "file.mp4");
  f.add_export("capital-type", "capital-type", "file.mp4");
  // Ids and project types are compared with case, so "TROVEL-PROJECT" does not match
  // "trovel-project", just as the type "TROVEL" does not count as "trovel".
  f.add_export("case-differs", "TROVEL-PROJECT", "file.mp4");
  f.add_publish("pub-kept", "kept", "tiktok");
  f.add_publish("pub-no-project-1", "no-project", "tiktok");
  f.add_publish("pub-no-project-2", "no-project", "youtube");

  auto purged = purge_orphaned_exports(f.db());
  ASSERT_TRUE(purged) << purged.error().text;
  // The four are `no-project`, `other-type`, `capital-type` and `case-differs`.
  EXPECT_EQ(*purged, 4u);
  EXPECT_EQ(f.export_ids(), (Strings{"kept", "kept-no-file"}));
  EXPECT_EQ(f.publish_ids(), (Strings{"pub-kept"}));
}

// An empty set of trovel projects must mean that every export is an orphan, not that there is
// nothing to compare with. `e1` has a project of another type and `e2` has no project row at all.
TEST(PurgeOrphanedExports, WithoutAnyTrovelProjectEveryRowGoes) {
  test::ExportsFixture f;
  f.add_project("p", "studio");
  f.add_export("e1", "p", "one.mp4");
  f.add_export("e2", "q", "two.mp4");
  auto purged = purge_orphaned_exports(f.db());
  ASSERT_TRUE(purged) << purged.error().text;
  EXPECT_EQ(*purged, 2u);
  EXPECT_TRUE(f.export_ids().empty());
}

}  // namespace
}  // namespace hx::storage
