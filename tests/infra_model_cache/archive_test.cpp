#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

#include "infra/model_cache/archive.h"
#include "support/test_support.h"

namespace hx::infra::model_cache {
namespace {
namespace fs = std::filesystem;

struct Entry {
  std::string name;
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice } kind = File;
  std::string data;  // file contents, or the link's target
};

// Writes a bzip2-compressed tar archive of exactly these entries (names as
// given, with no clean-up of "..", roots or "./").
void write_tar_bz2(const fs::path& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_perm(entry, 0644);
        break;
      case Entry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_perm(entry, 0666);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(ExtractTarBz2, UnpacksBelowTheFolderAndRefusesWhatWouldLeaveIt) {
  constexpr const char* kUnsafe = "Archive contains an unsafe path.";
  constexpr const char* kEscaped = "Archive entry escaped the import directory.";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"plain folders, ./ prefixes and an inner link",
       {{"./top", Entry::Dir},
        {"./top/a.txt", Entry::File, "alpha"},
        {"top/b/c.txt", Entry::File, "gamma"},
        {"top/link", Entry::Symlink, "a.txt"},
        {"top/hard", Entry::Hardlink, "top/a.txt"}},
       ""},
      {"a parent component", {{"top/a.txt", Entry::File, "a"}, {"../evil.txt", Entry::File, "x"}}, kUnsafe},
      {"a parent component inside", {{"top/../../evil.txt", Entry::File, "x"}}, kUnsafe},
      {"an absolute path", {{"/tmp/halvex-absolute-entry.txt", Entry::File, "x"}}, kUnsafe},
      {"a drive letter", {{"C:/evil.txt", Entry::File, "x"}}, kUnsafe},
      {"a link that points out", {{"top/out", Entry::Symlink, "../../outside"}}, kEscaped},
      {"a link to an absolute place", {{"top/out", Entry::Symlink, "/etc"}}, kEscaped},
      {"a hard link to a file outside", {{"top/h", Entry::Hardlink, "../outside/secret.txt"}}, kEscaped},
      {"a file through a link on disk", {{"pre/x.txt", Entry::File, "x"}}, kEscaped},
      {"a link whose real folder is shallower than its name",
       {{"deep", Entry::Dir}, {"deep/up", Entry::Symlink, ".."}, {"deep/up/out", Entry::Symlink, "../outside"}},
       kEscaped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path target = dir / "target";
    const fs::path outside = dir / "outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    test::write_file(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside, target / "pre");
    const fs::path archive = dir / "a.tar.bz2";
    write_tar_bz2(archive, c.entries);
    auto r = extract_tar_bz2(archive, target);
    if (*c.error == 0) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(test::read_file(target / "top" / "a.txt"), "alpha");
      EXPECT_EQ(test::read_file(target / "top" / "b" / "c.txt"), "gamma");
      EXPECT_EQ(fs::read_symlink(target / "top" / "link"), "a.txt");
      EXPECT_EQ(test::read_file(target / "top" / "hard"), "alpha");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
    // Nothing outside the folder was made or changed.
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/halvex-absolute-entry.txt"));
    EXPECT_FALSE(fs::exists(outside / "x.txt"));
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "secret");
    EXPECT_TRUE(fs::exists(archive));
  }
}

TEST(ExtractTarBz2, OnlyFilesFoldersAndLinksAreMade) {
  struct Case {
    const char* what;
    Entry entry;
  };
  const std::vector<Case> cases = {
      {"a FIFO", {"top/pipe", Entry::Fifo}},
      {"a character device", {"top/null", Entry::CharDevice}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path target = dir / "target";
    fs::create_directories(target);
    write_tar_bz2(dir / "a.tar.bz2", {{"top", Entry::Dir}, c.entry, {"top/after.txt", Entry::File, "after"}});
    auto r = extract_tar_bz2(dir / "a.tar.bz2", target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Archive contains an entry that is not a file, folder or link: " + c.entry.name);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / c.entry.name)));
    EXPECT_FALSE(fs::exists(target / "top/after.txt"));
  }
}

TEST(ExtractTarBz2, StopsOnceTheEntriesPassTheLimit) {
  test::TempDir dir;
  const fs::path target = dir / "target";
  fs::create_directories(target);
  const std::string small(300'000, 'a'), big(900'000, '\0');
  write_tar_bz2(dir / "a.tar.bz2", {{"a.bin", Entry::File, small}, {"b.bin", Entry::File, big}});
  // Within the limit: both.
  ASSERT_TRUE(extract_tar_bz2(dir / "a.tar.bz2", target, {1'200'000}));
  EXPECT_EQ(fs::file_size(target / "b.bin"), big.size());
  fs::remove_all(target);
  fs::create_directories(target);
  // Past it: the entry that would pass it is not written at all.
  auto r = extract_tar_bz2(dir / "a.tar.bz2", target, {1'000'000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Archive unpacks to more than 1000000 bytes.");
  EXPECT_EQ(test::read_file(target / "a.bin"), small);
  EXPECT_FALSE(fs::exists(target / "b.bin"));
}

TEST(ExtractTarBz2, ReportsAnArchiveThatCannotBeRead) {
  test::TempDir dir;
  auto missing = extract_tar_bz2(dir / "none.tar.bz2", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("Cannot open archive: ")) << missing.error().text;
  test::write_file(dir / "junk.tar.bz2", "not an archive at all");
  auto junk = extract_tar_bz2(dir / "junk.tar.bz2", dir.path());
  EXPECT_FALSE(junk);
}

}  // namespace
}  // namespace hx::infra::model_cache
