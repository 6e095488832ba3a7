/*
 * Checks the functions that write, read, copy and remove files in a project's data and exports
 * folders, and the check on audio paths. The tests share a fixture with a temporary home and one
 * project id, call the real functions on the disk, and then read the files back or compare the
 * error text. The two chunk writers are run side by side because they differ on purpose: an export
 * keeps whatever lies beyond a chunk, while a data file is replaced when a chunk starts at offset
 * zero. The error texts with a number are those of Linux.
 */
#include "trovel/data/files.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/whole_file.h"
#include "support/test_support.h"
#include "trovel/data/folders.h"

namespace hx::trovel {
namespace {

namespace fs = std::filesystem;

using hx::test::error_of;

// Gives a view, not a copy, so the string has to outlive its use. A temporary passed within the
// same call expression lives long enough.
ByteSpan bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Holds a fresh home for each test and names the project's folders without creating them, so a
// test can also see which folders the functions create themselves.
class Files : public ::testing::Test {
 protected:
  test::FakeHome home;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::path data() const { return home.documents() / "Halvex/projects" / id / "data"; }
  fs::path exports() const { return data() / "exports"; }
};

// Chunks written in the given order; the file's bytes afterwards.
struct ChunkCase {
  std::string what;
  std::string before;  // existing content, or "<none>"
  // Pairs of offset and bytes, applied in this order; the order matters for data files.
  std::vector<std::pair<std::uint64_t, std::string>> chunks;
  std::string export_result;
  std::string data_result;
};

TEST_F(Files, ChunkWritesOfExportAndDataFiles) {
  const std::string none = "<none>";
  const std::string hundred(100, 'x');
  // Larger than the pieces a chunk is written in, no piece like the next.
  std::string large((std::size_t{3} << 20) + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 11);
  // Take "out of order": "def" at 3 leaves three zero bytes before it, and "abc" at 0 then fills
  // them in the export, giving "abcdef". In the data file the chunk at 0 starts the file anew, so
  // "abc" is all that remains. The same rule makes an empty chunk at zero empty a data file of a
  // hundred bytes, while the export keeps them.
  const std::vector<ChunkCase> cases = {
      {"hole before the first chunk",
       none,
       {{10, "abcd"}},
       std::string(10, '\0') + "abcd",
       std::string(10, '\0') + "abcd"},
      {"in order from zero", none, {{0, "abc"}, {3, "def"}}, "abcdef", "abcdef"},
      {"out of order", none, {{3, "def"}, {0, "abc"}}, "abcdef", "abc"},
      {"offset zero over a longer file", hundred, {{0, "abc"}}, "abc" + hundred.substr(3), "abc"},
      {"offset in the middle of a longer file",
       hundred,
       {{50, "abc"}},
       hundred.substr(0, 50) + "abc" + hundred.substr(53),
       hundred.substr(0, 50) + "abc" + hundred.substr(53)},
      {"chunks of several pieces each", none, {{0, large}, {large.size(), large}}, large + large, large + large},
      {"empty chunk into a missing file", none, {{0, ""}}, "", ""},
      {"empty chunk at zero over a file", hundred, {{0, ""}}, hundred, ""},
      {"empty chunk elsewhere over a file", hundred, {{7, ""}}, hundred, hundred},
  };
  // A new name for each case keeps the files of earlier cases out of the way, as all cases share
  // one project.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "file" + std::to_string(n++) + ".bin";
    if (c.before != none) {
      // The exports folder lies inside the data folder, so this creates both. Cases without
      // earlier content leave that to the writers.
      fs::create_directories(exports());
      test::write_file(exports() / name, c.before);
      test::write_file(data() / name, c.before);
    }
    for (const auto& [offset, bytes] : c.chunks) {
      ASSERT_TRUE(write_export_file_bytes_at(id, name, offset, bytes_of(bytes))) << c.what;
      ASSERT_TRUE(write_project_data_bytes_at(id, name, offset, bytes_of(bytes))) << c.what;
    }
    // Reading alone might not tell a missing file from an empty one, and an empty chunk must still
    // create its file.
    ASSERT_TRUE(fs::is_regular_file(exports() / name)) << c.what;
    EXPECT_EQ(test::read_file(exports() / name), c.export_result) << c.what;
    EXPECT_EQ(test::read_file(data() / name), c.data_result) << c.what;
  }
}

// A body still unread giving `bytes` in reads of at most `most` bytes, then
// failing with `reason` after `fail_after` bytes when the reason is set.
PendingBody unread(const std::string& bytes, std::size_t most, std::string reason = {}, std::size_t fail_after = 0) {
  // The lambda owns a copy of the bytes and is mutable so that its position moves on from read to
  // read. Once the bytes are used up it returns 0, which marks the end of the body.
  return PendingBody([bytes, most, reason, fail_after,
                      at = std::size_t{0}](std::span<std::uint8_t> into) mutable -> Result<std::size_t> {
    // Checked before anything is copied, so a failing body first gives exactly fail_after bytes
    // and the error comes with the read after them.
    if (!reason.empty() && at >= fail_after) return fail(ErrorKind::io, reason);
    // The smallest of the room offered, the read limit and what is left. With a limit of 7 and 3
    // bytes left, a large buffer receives 3.
    std::size_t n = std::min({into.size(), most, bytes.size() - at});
    // Stops a read from running past the failure point: with 300000 allowed and 262144 already
    // given, at most 37856 more are handed out.
    if (!reason.empty()) n = std::min(n, fail_after - at);
    std::copy_n(bytes.data() + at, n, into.data());
    at += n;
    return n;
  });
}

// A chunk handed over unread is written as it is read, in reads of any size
// (a stream may give less than asked), at its position; a body that fails
// part way answers its error, the pieces before it written.
TEST_F(Files, ChunksReadAsTheyAreWritten) {
  std::string large((std::size_t{1} << 20) + 13, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 9);
  // The first limit is larger than the body, so the writer's own buffer sets the read size. The
  // other two force short reads, down to 7 bytes at a time.
  for (std::size_t most : {std::size_t{1} << 30, std::size_t{100000}, std::size_t{7}}) {
    SCOPED_TRACE(most);
    const std::string name = "s" + std::to_string(most) + ".bin";
    // Some bytes to keep before and after the chunk (exports are never shortened).
    fs::create_directories(exports());
    test::write_file(exports() / name, std::string(10, 'k'));
    auto head = unread(large.substr(0, 3), most);
    // Three bytes at 5 cover positions 5 to 7, and the next chunk starts at 8, over the last two
    // of the ten old bytes. Five old bytes remain in front, which shows that neither write moved
    // or cut what came before it.
    ASSERT_TRUE(write_export_file_bytes_at(id, name, 5, &head));
    auto body = unread(large, most);
    ASSERT_TRUE(write_export_file_bytes_at(id, name, 8, &body));
    EXPECT_EQ(test::read_file(exports() / name), "kkkkk" + large.substr(0, 3) + large);
    auto data_body = unread(large, most);
    ASSERT_TRUE(write_project_data_bytes_at(id, name, 0, &data_body));
    EXPECT_EQ(test::read_file(data() / name), large);
  }
  // An export is written in place, so the bytes read before the failure stay in the file. The
  // error carries the stream's own reason after a fixed beginning.
  auto broken = unread(large, 1 << 20, "the stream broke", 300000);
  EXPECT_EQ(error_of(write_export_file_bytes_at(id, "broken.mp4", 0, &broken)),
            "Could not read the request body: the stream broke");
  EXPECT_EQ(test::read_file(exports() / "broken.mp4"), large.substr(0, 300000));
  // A data file written again from the start keeps its old bytes until the
  // whole new body is in: one that fails part way leaves it as it was, and
  // nothing beside it.
  test::write_file(data() / "kept.json", "the old file");
  auto cut = unread(large, 1 << 16, "the stream broke", 300000);
  EXPECT_EQ(error_of(write_project_data_bytes_at(id, "kept.json", 0, &cut)),
            "Could not read the request body: the stream broke");
  EXPECT_EQ(test::read_file(data() / "kept.json"), "the old file");
  // Looks at the whole data folder, because the temporary file of the failed write would lie
  // beside the kept one under a name ending in ".part".
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(data())) names.insert(e.path().filename().string());
  EXPECT_FALSE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".part"); }));
}

TEST_F(Files, RefusedNamesAndIdsAtTheChunkWriters) {
  // The export writer creates its folders before it checks the name.
  EXPECT_EQ(error_of(write_export_file_bytes_at(id, "a/b.mp4", 0, bytes_of("x"))), "Invalid export file name: a/b.mp4");
  EXPECT_TRUE(fs::is_directory(exports()));
  // An iterator equal to the end iterator means an empty folder: the refused name left no file
  // behind.
  EXPECT_EQ(fs::directory_iterator(exports()), fs::directory_iterator());

  // The data writer checks the name before anything is created.
  const std::string other = "p2";
  EXPECT_EQ(error_of(write_project_data_bytes_at(other, "..", 0, bytes_of("x"))), "Invalid export file name: ..");
  EXPECT_EQ(error_of(write_project_data_bytes_at(other, "", 0, bytes_of("x"))), "Export file name is empty.");
  EXPECT_FALSE(fs::exists(home.documents() / "Halvex/projects" / other));

  // The file names are valid here, so the id alone can cause the refusal.
  for (const std::string bad : {"..", "", "a/b", "a b"}) {
    EXPECT_EQ(error_of(write_export_file_bytes_at(bad, "x.mp4", 0, bytes_of("x"))), "Invalid project id: " + bad);
    EXPECT_EQ(error_of(write_project_data_bytes_at(bad, "x.bin", 0, bytes_of("x"))), "Invalid project id: " + bad);
  }
  // The one project present comes from the first export write above. The refused ids have added
  // nothing beside it.
  std::vector<fs::path> projects;
  for (const auto& e : fs::directory_iterator(home.documents() / "Halvex/projects"))
    projects.push_back(e.path().filename());
  EXPECT_EQ(projects, std::vector<fs::path>{id});
}

TEST_F(Files, ChunkWriteFailuresGiveTheSystemText) {
  // A folder where the file should go makes opening it for writing fail, and the system's text is
  // passed on.
  fs::create_directories(exports() / "folder.mp4");
  EXPECT_EQ(error_of(write_export_file_bytes_at(id, "folder.mp4", 0, bytes_of("x"))), "Is a directory (os error 21)");
  // One past the largest signed 64-bit file offset, so the system rejects the position itself.
  EXPECT_EQ(error_of(write_export_file_bytes_at(id, "far.mp4", std::uint64_t{1} << 63, bytes_of("x"))),
            "Invalid argument (os error 22)");
}

TEST_F(Files, WholeFileWriteAndReads) {
  fs::create_directories(data());
  ASSERT_TRUE(write_whole_file(data() / "a.json", bytes_of("a longer first content")));
  // Shorter than the first content, so a write that did not cut the file would leave part of the
  // old text at its end.
  ASSERT_TRUE(write_whole_file(data() / "a.json", bytes_of("{\"k\":1}")));
  EXPECT_EQ(*read_project_data_file_task(data() / "a.json"), "{\"k\":1}");
  ASSERT_TRUE(write_whole_file(data() / "empty.json", ByteSpan{}));
  EXPECT_EQ(*read_project_data_file_task(data() / "empty.json"), "");

  // The byte E9 opens a three-byte sequence in UTF-8, and here nothing follows it. The other file
  // holds the same letter correctly encoded as C3 A9.
  test::write_file(data() / "latin1.txt", "caf\xE9");
  test::write_file(data() / "utf8.txt", "caf\xC3\xA9");
  fs::create_directories(data() / "folder");
  struct Case {
    std::string name, expected;
  };
  for (const Case& c : std::vector<Case>{{"utf8.txt", "<ok>"},
                                         {"latin1.txt", "stream did not contain valid UTF-8"},
                                         {"missing.json", "No such file or directory (os error 2)"},
                                         {"folder", "Is a directory (os error 21)"}}) {
    EXPECT_EQ(error_of(read_project_data_file_task(data() / c.name)), c.expected) << c.name;
  }
  // The byte reader does not check the encoding, so the file refused as text above is returned
  // unchanged.
  auto bytes = read_whole_file(data() / "latin1.txt");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{'c', 'a', 'f', 0xE9}));
}

TEST_F(Files, CopyReplacesAndNeverHarmsTheSource) {
  fs::create_directories(exports() / "folder.mp4");
  test::write_file(exports() / "clip.mp4", "export bytes");
  const fs::path dest = home.home() / "out.mp4";
  // Longer than the source, so leftover bytes would show if the copy did not replace the whole
  // file.
  test::write_file(dest, "an older and longer file at the destination");

  struct Case {
    fs::path source, destination;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {exports() / "clip.mp4", dest, "<ok>"},
      {exports() / "clip.mp4", home.home() / "no-such-folder/out.mp4", "No such file or directory (os error 2)"},
      {exports() / "clip.mp4", "relative/out.mp4", "Destination path must be absolute."},
      {exports() / "clip.mp4", exports() / "clip.mp4", "Cannot copy an export file onto itself."},
      {exports() / "folder.mp4", home.home() / "f.mp4", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(copy_file_to(c.source, c.destination)), c.expected) << c.destination;
  // Read after all the cases, so this also shows that the failed copies changed neither the
  // destination nor the source, even when both were the same file.
  EXPECT_EQ(test::read_file(dest), "export bytes");
  EXPECT_EQ(test::read_file(exports() / "clip.mp4"), "export bytes");
  EXPECT_FALSE(fs::exists(home.home() / "no-such-folder"));
  EXPECT_FALSE(fs::exists(home.home() / "f.mp4"));
}

TEST_F(Files, RemovalCountsOnlyAMissingEntryAsRemoved) {
  fs::create_directories(exports() / "folder.mp4");
  test::write_file(exports() / "clip.mp4", "x");
  EXPECT_EQ(error_of(remove_file_if_present(exports() / "clip.mp4")), "<ok>");
  EXPECT_FALSE(fs::exists(exports() / "clip.mp4"));
  // The file is already gone. That counts as success, so a caller may repeat a removal.
  EXPECT_EQ(error_of(remove_file_if_present(exports() / "clip.mp4")), "<ok>");
  EXPECT_EQ(error_of(remove_file_if_present(exports() / "folder.mp4")), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(exports() / "folder.mp4"));

  // A link inside the tree is removed as a link; what it points at stays.
  const fs::path outside = home.home() / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "keep.txt", "keep");
  // Removal must not follow this link, or the files outside the project would be deleted with it.
  fs::create_directory_symlink(outside, data() / "link");
  const fs::path project = home.documents() / "Halvex/projects" / id;
  EXPECT_EQ(error_of(remove_folder_tree_if_present(project)), "<ok>");
  EXPECT_FALSE(fs::exists(project));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(error_of(remove_folder_tree_if_present(project)), "<ok>");
}

TEST_F(Files, RemovalOfAnUnreadableTreeIsReported) {
  // The superuser may delete from a folder without write permission, so the expected failure would
  // not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::create_directories(data() / "locked");
  test::write_file(data() / "locked/file", "x");
  // Reading and entering are still allowed, so the file can be found. Deleting it needs write
  // permission on the folder that holds it, and that is missing.
  fs::permissions(data() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path project = home.documents() / "Halvex/projects" / id;
  EXPECT_EQ(error_of(remove_folder_tree_if_present(project)), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(data() / "locked/file"));
  // Gives write permission back, without which the temporary home could not be cleaned up.
  fs::permissions(data() / "locked", fs::perms::owner_all);
}

TEST_F(Files, AudioPathMustBeAnExistingFileInsideTheRoot) {
  const fs::path root = home.documents() / "Halvex/projects";
  EXPECT_EQ(error_of(resolve_project_audio_path("relative/a.wav")), "Audio path must be absolute.");
  // No project exists yet, so the root itself cannot be resolved, and that is reported before the
  // missing audio file.
  EXPECT_EQ(error_of(resolve_project_audio_path((root / "p1/data/a.wav").string())),
            "Cannot resolve trovel projects root: No such file or directory (os error 2)");

  fs::create_directories(data() / "sub");
  test::write_file(data() / "a.wav", "RIFF");
  test::write_file(data() / "sub/deep.wav", "RIFF");
  test::write_file(home.home() / "secret.wav", "RIFF");
  // Two links in opposite directions: this one lies inside the root and leads out, the next lies
  // outside and leads in. The target decides, so the first is refused and the second accepted.
  fs::create_symlink(home.home() / "secret.wav", data() / "escape.wav");
  fs::create_symlink(data() / "a.wav", home.home() / "into.wav");
  // Its name begins with the root's name, so comparing paths as plain text would take it for a
  // folder inside the root.
  fs::create_directories(home.documents() / "Halvex/projects-other");
  test::write_file(home.documents() / "Halvex/projects-other/b.wav", "RIFF");

  struct Case {
    fs::path path;
    std::string expected;
  };
  // Paths are resolved before they are compared. Two steps up from the root reach Documents, which
  // has no secret.wav, so the file is missing; three steps reach the home folder, where it exists
  // but lies outside. A folder inside the root passes the location check and then fails as not
  // being a file.
  const std::vector<Case> cases = {
      {data() / "a.wav", "<ok>"},
      {data() / "sub/deep.wav", "<ok>"},
      {home.home() / "into.wav", "<ok>"},
      {data() / "sub/../a.wav", "<ok>"},
      {data() / "missing.wav", "Invalid audio path: No such file or directory (os error 2)"},
      {data() / "escape.wav", "Audio path is outside trovel project data."},
      {root / "../../secret.wav", "Invalid audio path: No such file or directory (os error 2)"},
      {root / ".." / ".." / ".." / "secret.wav", "Audio path is outside trovel project data."},
      {home.documents() / "Halvex/projects-other/b.wav", "Audio path is outside trovel project data."},
      {data() / "sub", "Audio file not found."},
      {root, "Audio file not found."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(resolve_project_audio_path(c.path.string())), c.expected) << c.path;
  // The answer is the resolved path, not the link that was passed in.
  EXPECT_EQ(*resolve_project_audio_path((home.home() / "into.wav").string()), fs::canonical(data() / "a.wav"));
}

}  // namespace
}  // namespace hx::trovel
