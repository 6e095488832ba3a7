/*
 * Checks that unpacking a tar.bz2 stays inside its target folder and gives up with an exact
 * message on archives that break its rules. The tests build their archives entry by entry with
 * libarchive, so they can hold names and links that ordinary tools would tidy away. Most then
 * unpack into a fresh temporary folder and look at three things: the result, what was made in the
 * target, and what lies beside it. The refusals cover unsafe names, links that lead out, names too
 * long or too deep, too many entries, other kinds of entry, and too many unpacked bytes.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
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
  // Plain tar fields cannot hold the longest names and link targets used here; this format adds
  // extended headers where they are needed, so those reach the reader uncut.
  archive_write_set_format_pax_restricted(a);
  // ASSERT macros return from the function they stand in, which is why this one returns void.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A fixed time keeps the archive from depending on when the test runs.
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The header carries the size and is written before the contents, so it has to be known
        // here.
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
        // Stored as a regular file with a link target and no contents. The target is counted from
        // the archive's root, while a symlink's is counted from the folder the link lies in.
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_perm(entry, 0644);
        break;
      case Entry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_perm(entry, 0666);
        // On Linux these numbers name the null device, as does the entry top/null that uses this
        // kind.
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, so the file is complete when
  // the caller opens it.
  archive_write_close(a);
  archive_write_free(a);
}

// A temporary folder holding the target folder to unpack into and a folder
// beside it, "outside", with one file the archives aim at.
struct Sandbox {
  // Has to stay first: members are initialised in order of declaration, and the two paths below
  // are built from it.
  test::TempDir dir;
  fs::path target = dir / "target";
  fs::path outside = dir / "outside";
  Sandbox() {
    fs::create_directories(target);
    fs::create_directories(outside);
    test::write_file(outside / "secret.txt", "secret");
  }
};

TEST(ExtractTarBz2, UnpacksBelowTheFolderAndRefusesWhatWouldLeaveIt) {
  // The first message is for names that are bad by themselves, the second for entries whose links
  // lead out once they are followed on disk.
  constexpr const char* kUnsafe = "Archive contains an unsafe path.";
  constexpr const char* kEscaped = "Archive entry escaped the import directory.";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* error;  // empty: success
  };
  // In the good case the symlink's a.txt and the hard link's top/a.txt mean the same file, each
  // counted from its own base. Both parent-component cases aim at evil.txt beside the target. In
  // the last case deep/up leads back to the target, so deep/up/out really lies in the target
  // itself and ../outside reaches the folder beside it, though by name alone it would be
  // deep/outside, still within.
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
    // Each case gets its own folders, so nothing left by one can help or spoil the next.
    Sandbox box;
    const auto& [dir, target, outside] = box;
    // Put on disk before unpacking, for the case that writes pre/x.txt. Followed blindly, that
    // entry would land in outside/x.txt, which is checked below.
    fs::create_directory_symlink(outside, target / "pre");
    const fs::path archive = dir / "a.tar.bz2";
    write_tar_bz2(archive, c.entries);
    auto r = extract_tar_bz2(archive, target);
    if (*c.error == 0) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(test::read_file(target / "top" / "a.txt"), "alpha");
      EXPECT_EQ(test::read_file(target / "top" / "b" / "c.txt"), "gamma");
      // Reads the target as stored, without following it, so the link must have been kept relative
      // and unchanged.
      EXPECT_EQ(fs::read_symlink(target / "top" / "link"), "a.txt");
      EXPECT_EQ(test::read_file(target / "top" / "hard"), "alpha");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
    // Nothing outside the folder was made or changed.
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    // This name is fixed, not inside the temporary folder, so a file left there by anything else
    // would fail every case.
    EXPECT_FALSE(fs::exists("/tmp/halvex-absolute-entry.txt"));
    EXPECT_FALSE(fs::exists(outside / "x.txt"));
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "secret");
    EXPECT_TRUE(fs::exists(archive));
  }
}

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  // Looks at one level only. The set also removes the order of a directory listing, which is
  // unspecified.
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Archives made to hurt: links that climb out through a link the archive
// made first, paths thousands of folders deep, tens of thousands of entries.
// Each ends at once with its sentence, and nothing outside the folder is
// made or changed.
TEST(ExtractTarBz2, HostileArchivesFailFastAndTouchNothingOutside) {
  constexpr const char* kEscaped = "Archive entry escaped the import directory.";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    // A string here, since one expected message is put together from the long folder name.
    std::string error;
  };
  // The deep names are 2 bytes per folder: 1,900 folders give 3,802 bytes and 800 give at least
  // 1,602, so both meet the 255-byte limit before depth counts. The nested name has only 19 bytes
  // but nine folders, one more than allowed, so it must fail on depth instead.
  std::vector<Entry> deep_1900, deep_800, many, nested;
  for (int i = 0; i < 3; ++i) deep_1900.push_back({repeated("d/", 1900) + "f" + std::to_string(i), Entry::File, ""});
  for (int i = 0; i < 20; ++i) deep_800.push_back({repeated("d/", 800) + "f" + std::to_string(i), Entry::File, ""});
  for (int i = 0; i < 60'000; ++i) many.push_back({"top/" + std::to_string(i), Entry::File, ""});
  nested.push_back({repeated("a/", 9) + "f", Entry::File, "x"});
  // Nine folders of 24 bytes: the first 64 bytes of the name hold only two
  // of them, so only the whole name shows it too deep.
  const std::string long_folders = repeated(std::string(23, 'b') + "/", 9) + "f";
  // One byte past the longest target allowed.
  const std::string long_target = std::string(256, 't');
  // In the link cases the text of the target looks harmless. The link here leads to its own
  // folder, so here/.. is that folder's parent, not the folder itself. In the chain, 24 steps down
  // and 25 up cancel to the target folder by name, but on disk the steps down go nowhere and the
  // climb reaches the root. Its 207 bytes stay under the target limit. With sub/back leading to
  // top, the two steps up end beside the target. For later, nothing exists yet that would settle
  // where the link leads.
  const std::vector<Case> cases = {
      {"a link through a link to the folder itself",
       {{"here", Entry::Symlink, "."}, {"up", Entry::Symlink, "here/../outside"}},
       kEscaped},
      {"tokens.txt climbing a chain of such links",
       {{"top", Entry::Dir},
        {"top/here", Entry::Symlink, "."},
        {"top/tokens.txt", Entry::Symlink, repeated("here/", 24) + repeated("../", 25) + "etc/hostname"}},
       kEscaped},
      {"a link through a link further down",
       {{"top/sub", Entry::Dir}, {"top/sub/back", Entry::Symlink, ".."}, {"top/out", Entry::Symlink, "sub/back/../.."}},
       kEscaped},
      {"a link through a folder that is not there yet",
       {{"top", Entry::Dir}, {"top/x", Entry::Symlink, "later/../../outside"}},
       kEscaped},
      {"3 entries 1,900 folders deep", deep_1900, "Archive entry name is longer than 255 bytes."},
      {"20 entries 800 folders deep", deep_800, "Archive entry name is longer than 255 bytes."},
      {"a short name 10 folders deep", nested, "Archive entry a/a/a/a/a/a/a/a/a/f lies more than 8 folders deep."},
      {"nine long folder names",
       {{long_folders, Entry::File, "x"}},
       "Archive entry " + long_folders + " lies more than 8 folders deep."},
      {"a link to a 256-byte target",
       {{"top", Entry::Dir}, {"top/l", Entry::Symlink, long_target}},
       "Archive entry top/l links to a target longer than 255 bytes."},
      {"60,000 empty entries", many, "Archive holds more than 256 entries; a model archive has far fewer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const auto& [dir, target, outside] = box;
    const fs::path archive = dir / "a.tar.bz2";
    write_tar_bz2(archive, c.entries);
    // The clock starts after the archive is written, so building 60,000 entries does not count
    // against the limit.
    const auto started = std::chrono::steady_clock::now();
    auto r = extract_tar_bz2(archive, target);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("%s: %s after %lld ms (archive of %llu bytes)\n", c.what, r ? "unpacked" : r.error().text.c_str(),
                static_cast<long long>(took.count()), static_cast<unsigned long long>(fs::file_size(archive)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    // Refusing must not cost work in proportion to the archive: the 60,000 entries have to be
    // given up at the 257th, not after the last.
    EXPECT_LT(took, std::chrono::milliseconds(500));
    // Comparing the full set of names catches anything new beside the target, whatever it is
    // called.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.tar.bz2", "outside", "target"}));
    EXPECT_EQ(names_in(outside), std::set<std::string>{"secret.txt"});
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "secret");
    // No link the archive made leads out of the folder.
    for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
      // The walk does not descend into linked folders by default, so a link to its own folder
      // cannot make it endless.
      if (!it->is_symlink()) continue;
      std::error_code ec;
      // Resolves the links in the part that exists and the rest by name, so a link with no file
      // behind it can be judged too. On an error the path comes back empty and the check below
      // fails.
      const fs::path real = fs::weakly_canonical(it->path(), ec);
      // The target is resolved as well, since the temporary folder may itself be reached through a
      // link.
      EXPECT_TRUE(real.string().starts_with(fs::canonical(target).string())) << it->path() << " -> " << real;
    }
  }
}

// An existing name is replaced by the archive's entry, never written
// through: a link in a file's place stays pointing where it did and the
// file it pointed at keeps its content.
TEST(ExtractTarBz2, AFileAfterALinkOfItsNameReplacesTheLink) {
  test::TempDir dir;
  const fs::path target = dir / "target";
  fs::create_directories(target);
  test::write_file(target / "kept.txt", "kept");
  // The link leads to kept.txt inside the target, so it is accepted. Writing the second entry
  // through it would leave kept.txt reading "from the archive".
  write_tar_bz2(dir / "a.tar.bz2", {{"top", Entry::Dir},
                                    {"top/manifest.json", Entry::Symlink, "../kept.txt"},
                                    {"top/manifest.json", Entry::File, "from the archive"}});
  auto r = extract_tar_bz2(dir / "a.tar.bz2", target);
  ASSERT_TRUE(r) << r.error().text;
  // This looks at the name itself; reading the contents alone would follow a link and not show the
  // difference.
  EXPECT_FALSE(fs::is_symlink(target / "top" / "manifest.json"));
  EXPECT_EQ(test::read_file(target / "top" / "manifest.json"), "from the archive");
  EXPECT_EQ(test::read_file(target / "kept.txt"), "kept");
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
    // The file after the refused entry shows whether unpacking stopped there or merely skipped it.
    write_tar_bz2(dir / "a.tar.bz2", {{"top", Entry::Dir}, c.entry, {"top/after.txt", Entry::File, "after"}});
    auto r = extract_tar_bz2(dir / "a.tar.bz2", target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Archive contains an entry that is not a file, folder or link: " + c.entry.name);
    // Asks about the name itself without following it, so even a link left in its place would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / c.entry.name)));
    EXPECT_FALSE(fs::exists(target / "top/after.txt"));
  }
}

TEST(ExtractTarBz2, StopsOnceTheEntriesPassTheLimit) {
  test::TempDir dir;
  const fs::path target = dir / "target";
  fs::create_directories(target);
  // Together exactly 1,200,000 bytes, so the first run below also shows that reaching the limit is
  // allowed. Such repetitive contents compress to very little, so the limit must be counting
  // unpacked bytes.
  const std::string small(300'000, 'a'), big(900'000, '\0');
  write_tar_bz2(dir / "a.tar.bz2", {{"a.bin", Entry::File, small}, {"b.bin", Entry::File, big}});
  // Within the limit: both.
  ASSERT_TRUE(extract_tar_bz2(dir / "a.tar.bz2", target, {1'200'000}));
  EXPECT_EQ(fs::file_size(target / "b.bin"), big.size());
  // Starts from an empty folder, or the b.bin of the first run would still be there for the last
  // check.
  fs::remove_all(target);
  fs::create_directories(target);
  // Past it: the entry that would pass it is not written at all.
  auto r = extract_tar_bz2(dir / "a.tar.bz2", target, {1'000'000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Archive unpacks to more than 1000000 bytes.");
  // The first 300,000 bytes fit and stay on disk after the failure; adding 900,000 would pass
  // 1,000,000. A caller therefore has to expect a partly filled folder when unpacking fails.
  EXPECT_EQ(test::read_file(target / "a.bin"), small);
  EXPECT_FALSE(fs::exists(target / "b.bin"));
}

TEST(ExtractTarBz2, ReportsAnArchiveThatCannotBeRead) {
  test::TempDir dir;
  auto missing = extract_tar_bz2(dir / "none.tar.bz2", dir.path());
  ASSERT_FALSE(missing);
  // Only the start is compared, as the detail after it is not fixed by this test.
  EXPECT_TRUE(missing.error().text.starts_with("Cannot open archive: ")) << missing.error().text;
  test::write_file(dir / "junk.tar.bz2", "not an archive at all");
  auto junk = extract_tar_bz2(dir / "junk.tar.bz2", dir.path());
  // The file opens but is no archive. Only the failure counts here, not its wording.
  EXPECT_FALSE(junk);
}

}  // namespace
}  // namespace hx::infra::model_cache
