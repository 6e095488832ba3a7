/*
 * Checks the rules for file names and project ids, and the folder layout built from them below
 * Documents. The path functions compute a location or refuse the input without touching the disk,
 * while the ensure functions create the folders. A temporary home stands in for the user's
 * wherever the layout matters, so the tests can also check that nothing was created.
 */
#include "trovel/data/folders.h"
#include "trovel/data/folder_handles.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace hx::trovel {
namespace {

namespace fs = std::filesystem;

using hx::test::error_of;

TEST(FileNameCheck, AcceptsPlainNamesAndRefusesEverythingElse) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Two dots in a row are refused anywhere, so "clip..mp4" fails although it is a single name. A
  // single letter and a colon at the start is refused like a drive, while "ab:c.mp4" passes. The
  // case with a zero byte gives its lengths, as a plain literal would end there: 26 characters of
  // message and 3 of name make 29.
  const std::vector<Case> cases = {
      {"clip.mp4", "<ok>"},
      {".hidden", "<ok>"},
      {"my clip (1).mp4", "<ok>"},
      {"ab:c.mp4", "<ok>"},
      {"\xC3\xA9t\xC3\xA9.json", "<ok>"},
      {"", "Export file name is empty."},
      {"clip..mp4", "Invalid export file name: clip..mp4"},
      {"...", "Invalid export file name: ..."},
      {"..", "Invalid export file name: .."},
      {"a/b.mp4", "Invalid export file name: a/b.mp4"},
      {"a\\b.mp4", "Invalid export file name: a\\b.mp4"},
      {"/etc/passwd", "Invalid export file name: /etc/passwd"},
      {".", "Invalid export file name: ."},
      {"C:clip.mp4", "Invalid export file name: C:clip.mp4"},
      {"z:", "Invalid export file name: z:"},
      {std::string("a\0b", 3), std::string("Invalid export file name: a\0b", 29)},
      {"line\nbreak", "Invalid export file name: line\nbreak"},
      {"del\x7f", "Invalid export file name: del\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_file_name(c.name)), c.expected) << c.name;
}

TEST(ProjectIdCheck, AdmitsOnlyOnePlainIdentifier) {
  test::FakeHome home;
  // Letters, digits, hyphens and underscores, with 128 characters still accepted and 129 refused
  // below.
  const std::vector<std::string> accepted = {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e",
                                             "A_z-9", std::string(128, 'a')};
  for (const auto& id : accepted) EXPECT_TRUE(project_data_dir(id)) << id;

  const std::vector<std::string> refused = {"",
                                            "..",
                                            ".",
                                            "a/b",
                                            "a\\b",
                                            "/abs",
                                            "a.b",
                                            "a b",
                                            "caf\xC3\xA9",
                                            std::string(129, 'a'),
                                            std::string("a\0b", 3),
                                            "%2e%2e"};
  for (const auto& id : refused) {
    // The refused id is repeated in full, including a zero byte inside it.
    EXPECT_EQ(error_of(project_data_dir(id)), "Invalid project id: " + id) << id;
    EXPECT_FALSE(project_dir(id)) << id;
  }
  // Neither accepted nor refused ids may create a folder, since asking for a path is not a request
  // to make one.
  EXPECT_FALSE(fs::exists(home.documents() / "Halvex"));
}

TEST(Folders, LayoutUnderDocumentsCreatesNothing) {
  test::FakeHome home;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(*projects_root(), home.documents() / "Halvex" / "projects");
  EXPECT_EQ(*project_data_dir(id), home.documents() / "Halvex/projects" / id / "data");
  EXPECT_EQ(*export_file_path(id, "clip.mp4"), home.documents() / "Halvex/projects" / id / "data/exports/clip.mp4");
  EXPECT_EQ(*project_data_file_path(id, "a.json"), home.documents() / "Halvex/projects" / id / "data/a.json");
  EXPECT_FALSE(fs::exists(home.documents() / "Halvex"));
}

TEST(Folders, FileNameIsReportedBeforeTheProject) {
  test::FakeHome home;
  // Both arguments are bad in the first two calls, so the text shows which check runs first. The
  // third has a good name and reaches the check on the id.
  EXPECT_EQ(error_of(export_file_path("..", "")), "Export file name is empty.");
  EXPECT_EQ(error_of(project_data_file_path("a/b", "x/y")), "Invalid export file name: x/y");
  EXPECT_EQ(error_of(export_file_path("a/b", "ok.mp4")), "Invalid project id: a/b");
}

TEST(Folders, DocumentsThatCannotBeResolvedFailWithTheFixedText) {
  // With both variables unset there is nothing to derive the folder from. Clearing one might still
  // leave the other as a way to find it.
  test::ScopedEnv docs("XDG_DOCUMENTS_DIR", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(error_of(projects_root()), "Cannot resolve Documents directory: unknown path");
  EXPECT_EQ(error_of(project_data_dir("p1")), "Cannot resolve Documents directory: unknown path");
  // The presence check has no way to report an error, so an unknown folder counts as a file that
  // is not there.
  EXPECT_FALSE(export_file_is_present("p1", "a.mp4"));
}

TEST(Folders, ExportFileIsPresentOnlyForARegularFile) {
  test::FakeHome home;
  const fs::path exports = home.documents() / "Halvex/projects/p1/data/exports";
  fs::create_directories(exports / "folder.mp4");
  test::write_file(exports / "clip.mp4", "x");
  // Links are followed: this one leads to a regular file and counts as present, while the next
  // leads nowhere and does not.
  fs::create_symlink(exports / "clip.mp4", exports / "link.mp4");
  fs::create_symlink(exports / "gone.mp4", exports / "dangling.mp4");

  EXPECT_TRUE(export_file_is_present("p1", "clip.mp4"));
  EXPECT_TRUE(export_file_is_present("p1", "link.mp4"));
  EXPECT_FALSE(export_file_is_present("p1", "folder.mp4"));
  EXPECT_FALSE(export_file_is_present("p1", "dangling.mp4"));
  EXPECT_FALSE(export_file_is_present("p1", "missing.mp4"));
  EXPECT_FALSE(export_file_is_present("p2", "clip.mp4"));
  // This path would lead to the existing clip, so the refusal comes from the name check and not
  // from a missing file.
  EXPECT_FALSE(export_file_is_present("p1", "../exports/clip.mp4"));
  EXPECT_FALSE(export_file_is_present("..", "clip.mp4"));
}

TEST(Folders, EnsureCreatesTheTreeOnceAndAnswersTheSamePath) {
  test::FakeHome home;
  auto first = ensure_project_data_dir("p1");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, (home.documents() / "Halvex/projects/p1/data").string());
  EXPECT_TRUE(fs::is_directory(*first));
  // A file left in the folder shows that the second call keeps the contents and does not create
  // the folder anew.
  test::write_file(fs::path(*first) / "keep.json", "{}");
  EXPECT_EQ(*ensure_project_data_dir("p1"), *first);
  EXPECT_EQ(test::read_file(fs::path(*first) / "keep.json"), "{}");

  // Starts from a project that does not exist, so one call has to create every folder down to
  // exports.
  auto exports = ensure_project_exports_dir("p2");
  ASSERT_TRUE(exports);
  EXPECT_EQ(*exports, home.documents() / "Halvex/projects/p2/data/exports");
  EXPECT_TRUE(fs::is_directory(*exports));
}

TEST(Folders, FolderCreationFailureGivesTheSystemText) {
  test::FakeHome home;
  fs::create_directories(home.documents() / "Halvex");
  // A file stands where the projects folder belongs, so no folder can be created below it and the
  // system's text is returned.
  test::write_file(home.documents() / "Halvex/projects", "a file in the way");
  EXPECT_EQ(error_of(ensure_project_data_dir("p1")), "Not a directory (os error 20)");
}

TEST(Folders, PathTextReplacesBytesThatAreNotUtf8) {
  // The byte FF cannot occur in UTF-8 and becomes the replacement character, EF BF BD. The
  // literals are split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(path_text(fs::path("/tmp/a\xFF"
                               "b")),
            "/tmp/a\xEF\xBF\xBD"
            "b");
  // Valid text beyond ASCII passes through unchanged.
  EXPECT_EQ(path_text(fs::path("/tmp/\xC3\xA9")), "/tmp/\xC3\xA9");
}

}  // namespace
}  // namespace hx::trovel
