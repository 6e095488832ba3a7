/*
 * Checks the commands that keep files in a project's data and exports folders, both by their
 * replies and by what is then on disk. The positioned writes take project, file name and offset
 * from percent-encoded headers, the whole raw write takes two headers without decoding them, and
 * the other commands take keyed JSON arguments. `chunk` builds the headers for a positioned write,
 * and `error_of` gives `<ok>` when a command succeeds. Since refusals must leave no trace, several
 * tests also look for folders that should not exist, and there the order of the calls matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"

namespace hx::commands {
namespace {

using hx::test::error_of;

namespace fs = std::filesystem;
using test_support::CommandFixture;
using Headers = std::map<std::string, std::string>;

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class DataCommands : public CommandFixture {
 protected:
  // Puts the values into the headers unchanged, so the caller does the percent-encoding. The
  // position is text, which lets the tests send malformed numbers.
  Reply chunk(const std::string& command, const std::string& name, const std::string& position,
              const std::string& bytes, const std::string& id = kId) {
    return call_raw(command, bytes,
                    {{"x-trovel-project-id", id}, {"x-trovel-file-name", name}, {"x-trovel-position", position}});
  }
};

// Both positioned writes must give the same text for the same headers, so each row is sent to both
// commands.
TEST_F(DataCommands, PositionedWriteHeaderErrors) {
  struct Case {
    Headers headers;
    std::string expected;
  };
  const std::string id = kId;
  // Headers are looked up in the order project id, file name, position: the second row lacks two
  // and is refused for the first. Raw control or non-ASCII bytes fail before decoding, escapes
  // that decode to bad UTF-8 after it. In `ab%E2%82%28` the bad sequence starts at index 2, and
  // its first two bytes are a good beginning, hence "2 bytes from index 2". In `a%F0%9F%98` the
  // text ends in the middle of a character, so it is called incomplete. `%ED%A0%80` encodes a
  // surrogate, which UTF-8 forbids.
  const std::vector<Case> cases = {
      {{{"x-trovel-file-name", "a.mp4"}, {"x-trovel-position", "0"}}, "Missing x-trovel-project-id header."},
      {{{"x-trovel-position", "0"}}, "Missing x-trovel-project-id header."},
      {{{"x-trovel-project-id", id}, {"x-trovel-position", "0"}}, "Missing x-trovel-file-name header."},
      {{{"x-trovel-project-id", id}, {"x-trovel-file-name", "a.mp4"}}, "Missing x-trovel-position header."},
      {{{"x-trovel-project-id", "p\x01"}, {"x-trovel-file-name", "a"}, {"x-trovel-position", "0"}},
       "Invalid x-trovel-project-id header: failed to convert header to a str"},
      {{{"x-trovel-project-id", id}, {"x-trovel-file-name", "caf\xC3\xA9"}, {"x-trovel-position", "0"}},
       "Invalid x-trovel-file-name header: failed to convert header to a str"},
      {{{"x-trovel-project-id", id}, {"x-trovel-file-name", "%FF"}, {"x-trovel-position", "0"}},
       "Invalid x-trovel-file-name header: invalid utf-8 sequence of 1 bytes from index 0"},
      {{{"x-trovel-project-id", id}, {"x-trovel-file-name", "%C3"}, {"x-trovel-position", "0"}},
       "Invalid x-trovel-file-name header: incomplete utf-8 byte sequence from index 0"},
      {{{"x-trovel-project-id", id}, {"x-trovel-file-name", "ab%E2%82%28"}, {"x-trovel-position", "0"}},
       "Invalid x-trovel-file-name header: invalid utf-8 sequence of 2 bytes from index 2"},
      {{{"x-trovel-project-id", id}, {"x-trovel-file-name", "a%F0%9F%98"}, {"x-trovel-position", "0"}},
       "Invalid x-trovel-file-name header: incomplete utf-8 byte sequence from index 1"},
      {{{"x-trovel-project-id", "%ED%A0%80"}, {"x-trovel-file-name", "a"}, {"x-trovel-position", "0"}},
       "Invalid x-trovel-project-id header: invalid utf-8 sequence of 1 bytes from index 0"},
      {{{"x-trovel-project-id", id}, {"x-trovel-file-name", "a"}, {"x-trovel-position", "%FF"}},
       "Invalid x-trovel-position header: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(call_raw("write_trovel_export_file_bytes_at", "abc", c.headers)), c.expected) << c.expected;
    EXPECT_EQ(error_of(call_raw("write_trovel_project_data_bytes_at", "abc", c.headers)), c.expected) << c.expected;
  }
  // All the rows failed on their headers, before any folder was made.
  EXPECT_FALSE(fs::exists(home.documents() / "Halvex"));
}

// An accepted position is judged by the file it produces, a refused one by its error text.
TEST_F(DataCommands, PositionHeaderIsAnUnsignedDecimal) {
  struct Case {
    std::string position;
    std::string expected;  // the error, or the file's content after writing "xy"
  };
  const std::string digit = "Invalid x-trovel-position header: invalid digit found in string";
  // A leading plus is allowed, a minus is not, even before 0. `%32` decodes to `2`, so two zero
  // bytes come before `xy`. The largest 64-bit value, 18446744073709551615, still parses and is
  // refused only by the system, with error 22; one more no longer fits the type.
  const std::vector<Case> cases = {
      {"0", "xy"},
      {"+0", "xy"},
      {"%32", std::string(2, '\0') + "xy"},
      {"+3", std::string(3, '\0') + "xy"},
      {"", "Invalid x-trovel-position header: cannot parse integer from empty string"},
      {"+", digit},
      {"-", digit},
      {"-0", digit},
      {"-7", digit},
      {" 7", digit},
      {"7 ", digit},
      {"0x10", digit},
      {"1e3", digit},
      {"++1", digit},
      {"18446744073709551616", "Invalid x-trovel-position header: number too large to fit in target type"},
      {"99999999999999999999999", "Invalid x-trovel-position header: number too large to fit in target type"},
      {"18446744073709551615", "Invalid argument (os error 22)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new file for each row, so that bytes from an earlier write cannot show up in the gap
    // before the offset.
    const std::string name = "f" + std::to_string(n++) + ".bin";
    auto reply = chunk("write_trovel_export_file_bytes_at", name, c.position, "xy");
    if (reply) {
      EXPECT_EQ(json_of(reply), "null");
      // The skipped range reads back as zero bytes.
      EXPECT_EQ(hx::test::read_file(data(kId) / "exports" / name), c.expected) << c.position;
    } else {
      EXPECT_EQ(reply.error().text, c.expected) << c.position;
    }
  }
}

// Runs the same table through both positioned writes. The data-file command must go first, because
// the export command leaves a folder behind and would spoil the check between the loops.
TEST_F(DataCommands, DecodedNamesAndIdsAreCheckedBeforeAnyFileIsTouched) {
  struct Case {
    std::string id, name, expected;
  };
  // The names are judged after decoding, so `a%2Fb.mp4` is refused for its slash. NUL and tab are
  // echoed as they are, while invisible characters are named by code point: `%E2%80%AE` is U+202E.
  // The two texts with a NUL need an explicit length, 26 + 3 = 29 and 20 + 2 = 22, as the literal
  // would otherwise end at the NUL. The last id consists of allowed letters and is refused for its
  // 129 characters.
  const std::vector<Case> cases = {
      {kId, "a%2Fb.mp4", "Invalid export file name: a/b.mp4"},
      {kId, "%2E%2E", "Invalid export file name: .."},
      {kId, "clip..mp4", "Invalid export file name: clip..mp4"},
      {kId, "C:clip.mp4", "Invalid export file name: C:clip.mp4"},
      {kId, "a%00b", std::string("Invalid export file name: a\0b", 29)},
      {kId, "tab%09", "Invalid export file name: tab\t"},
      {kId, "clip%E2%80%AE4pm.exe", "Invalid export file name: it contains the invisible control character U+202E."},
      {kId, "%E2%80%AAa.mp4", "Invalid export file name: it contains the invisible control character U+202A."},
      {kId, "a%E2%81%A6b%E2%81%A9.mp4",
       "Invalid export file name: it contains the invisible control character U+2066."},
      {kId, "r%E2%81%A9.mp4", "Invalid export file name: it contains the invisible control character U+2069."},
      {kId, "l%E2%80%8E.mp4", "Invalid export file name: it contains the invisible control character U+200E."},
      {kId, "r%E2%80%8F.mp4", "Invalid export file name: it contains the invisible control character U+200F."},
      {kId, "a%D8%9C.mp4", "Invalid export file name: it contains the invisible control character U+061C."},
      {kId, "c1%C2%80.mp4", "Invalid export file name: it contains the invisible control character U+0080."},
      {kId, "c1%C2%85.mp4", "Invalid export file name: it contains the invisible control character U+0085."},
      {kId, "c1%C2%9F.mp4", "Invalid export file name: it contains the invisible control character U+009F."},
      {kId, "z%E2%80%8B.mp4", "Invalid export file name: it contains the invisible control character U+200B."},
      {kId, "z%E2%80%8C.mp4", "Invalid export file name: it contains the invisible control character U+200C."},
      {kId, "z%E2%80%8D.mp4", "Invalid export file name: it contains the invisible control character U+200D."},
      {kId, "z%E2%80%A8.mp4", "Invalid export file name: it contains the invisible control character U+2028."},
      {kId, "z%E2%80%A9.mp4", "Invalid export file name: it contains the invisible control character U+2029."},
      {kId, "z%EF%BB%BF.mp4", "Invalid export file name: it contains the invisible control character U+FEFF."},
      {"%2E%2E", "a.mp4", "Invalid project id: .."},
      {"a%2Fb", "a.mp4", "Invalid project id: a/b"},
      {"p%00", "a.mp4", std::string("Invalid project id: p\0", 22)},
      {"", "a.mp4", "Invalid project id: "},
      {std::string(129, 'a'), "a.mp4", "Invalid project id: " + std::string(129, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(chunk("write_trovel_project_data_bytes_at", c.name, "0", "x", c.id)), c.expected);
  }
  // A refused data-file name creates nothing.
  EXPECT_FALSE(fs::exists(home.documents() / "Halvex"));
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(chunk("write_trovel_export_file_bytes_at", c.name, "0", "x", c.id)), c.expected);
  }
  // A refused export-file name leaves the exports folder created, and
  // nothing else anywhere.
  EXPECT_TRUE(fs::is_directory(data(kId) / "exports"));
  // An iterator equal to the default one is at its end, so the folder is empty.
  EXPECT_EQ(fs::directory_iterator(data(kId) / "exports"), fs::directory_iterator());
  // The rows with a bad project id must not have made a folder under any name, so the valid id is
  // the only entry.
  std::vector<fs::path> ids;
  for (const auto& e : fs::directory_iterator(projects())) ids.push_back(e.path().filename());
  EXPECT_EQ(ids, std::vector<fs::path>{kId});
}

// Only a percent sign with two hex digits is an escape; the rest of the name is stored literally.
TEST_F(DataCommands, DecodingKeepsWhatIsNotAnEscape) {
  struct Case {
    std::string header, file;
  };
  // `+` does not become a space, and `100%`, `%4` and `%zz` stay as they are because no two hex
  // digits follow. Hex digits count in either case, so `%c3%a9` and `%C3%A9` give the same letter.
  for (const Case& c : std::vector<Case>{{"my%20clip.mp4", "my clip.mp4"},
                                         {"a+b.mp4", "a+b.mp4"},
                                         {"100%", "100%"},
                                         {"%4", "%4"},
                                         {"%zz.mp4", "%zz.mp4"},
                                         {"%c3%a9t%C3%A9.mp4", "\xC3\xA9t\xC3\xA9.mp4"},
                                         // Beside the refused controls and format characters
                                         // (the joiner U+200D is one), and shown as they are.
                                         {"%C2%A0%C2%A1%E2%80%AF%E2%80%90%E2%81%A5.mp4",
                                          "\xC2\xA0\xC2\xA1\xE2\x80\xAF\xE2\x80\x90\xE2\x81\xA5.mp4"}}) {
    ASSERT_EQ(error_of(chunk("write_trovel_export_file_bytes_at", c.header, "0", "v")), "<ok>") << c.header;
    EXPECT_EQ(hx::test::read_file(data(kId) / "exports" / c.file), "v") << c.header;
  }
  // The project id is decoded in the same way: `%41%62` names the project `Ab`.
  ASSERT_EQ(error_of(chunk("write_trovel_export_file_bytes_at", "a.mp4", "0", "v", "%41%62")), "<ok>");
  EXPECT_TRUE(fs::exists(data("Ab") / "exports/a.mp4"));
}

TEST_F(DataCommands, ChunksThroughTheCommands) {
  // The export keeps out-of-order chunks; the data file starts over at 0.
  for (const auto* command : {"write_trovel_export_file_bytes_at", "write_trovel_project_data_bytes_at"}) {
    // The 4 bytes at offset 1000 arrive before the 1000 bytes that belong in front of them.
    ASSERT_EQ(error_of(chunk(command, "late.bin", "1000", "tail")), "<ok>");
    ASSERT_EQ(error_of(chunk(command, "late.bin", "0", std::string(1000, 'h'))), "<ok>");
  }
  // The export ends with 1004 bytes. The write at 0 empties the data file first, so its tail is
  // gone and 1000 bytes remain.
  EXPECT_EQ(hx::test::read_file(data(kId) / "exports/late.bin"), std::string(1000, 'h') + "tail");
  EXPECT_EQ(hx::test::read_file(data(kId) / "late.bin"), std::string(1000, 'h'));
}

TEST_F(DataCommands, KeyedArgumentsAreNotARawBody) {
  // These arguments name a valid target, so only the lack of headers can cause the refusal.
  const json::Json args = {{"projectId", kId}, {"fileName", "a.bin"}, {"position", 0}};
  // A call with keyed arguments carries no headers, so the first header is
  // what it lacks.
  EXPECT_EQ(error_of(call("write_trovel_export_file_bytes_at", args)), "Missing x-trovel-project-id header.");
  EXPECT_EQ(error_of(call("write_trovel_project_data_raw", args)), "Missing x-trovel-project-id header.");
  EXPECT_FALSE(fs::exists(home.documents() / "Halvex"));
}

// Covers the command that replaces a whole file. It needs no position, and its errors say "project
// id header" and "file name header" instead of giving the header's own name.
TEST_F(DataCommands, WholeRawWriteUsesItsHeadersAsSent) {
  EXPECT_EQ(error_of(call_raw("write_trovel_project_data_raw", "v", {{"x-trovel-project-id", kId}})),
            "Missing x-trovel-file-name header.");
  EXPECT_EQ(error_of(call_raw("write_trovel_project_data_raw", "v", {{"x-trovel-file-name", "a"}})),
            "Missing x-trovel-project-id header.");
  // DEL is refused as well as bytes above ASCII, though it is a single-byte character.
  EXPECT_EQ(error_of(call_raw("write_trovel_project_data_raw", "v",
                              {{"x-trovel-project-id", "p\x7f"}, {"x-trovel-file-name", "a"}})),
            "Invalid project id header: failed to convert header to a str");
  EXPECT_EQ(error_of(call_raw("write_trovel_project_data_raw", "v",
                              {{"x-trovel-project-id", kId}, {"x-trovel-file-name", "\xFF"}})),
            "Invalid file name header: failed to convert header to a str");
  // Not decoded: "%41" stays three characters and is no project id.
  EXPECT_EQ(error_of(call_raw("write_trovel_project_data_raw", "v",
                              {{"x-trovel-project-id", "%41"}, {"x-trovel-file-name", "a"}})),
            "Invalid project id: %41");
  // A percent sign is acceptable in a file name but not in a project id. The file keeps the name
  // `my%20clip`, where a positioned write would have made `my clip`.
  EXPECT_EQ(error_of(call_raw("write_trovel_project_data_raw", "v",
                              {{"x-trovel-project-id", kId}, {"x-trovel-file-name", "my%20clip"}})),
            "<ok>");
  EXPECT_EQ(hx::test::read_file(data(kId) / "my%20clip"), "v");

  // The old file is longer than the new body, 50 bytes against 3, so leftover bytes would show if
  // the file were not cut.
  hx::test::write_file(data(kId) / "clip-trimmed.mp4", std::string(50, 'o'));
  ASSERT_EQ(error_of(call_raw("write_trovel_project_data_raw", "new",
                              {{"x-trovel-project-id", kId}, {"x-trovel-file-name", "clip-trimmed.mp4"}})),
            "<ok>");
  EXPECT_EQ(hx::test::read_file(data(kId) / "clip-trimmed.mp4"), "new");
}

// The commands that open a folder create it when needed; those that only ensure it must not call
// the opener.
TEST_F(DataCommands, ProjectsAndDataFolders) {
  auto root = call("open_trovel_projects_dir", json::Json::object());
  ASSERT_TRUE(root) << root.error().text;
  EXPECT_EQ(root->json(), projects().string());
  EXPECT_TRUE(fs::is_directory(projects()));

  // The second call finds the folder already there and must answer the same path.
  auto first = call("ensure_trovel_project_data_dir", {{"projectId", kId}});
  auto second = call("ensure_trovel_project_data_dir", {{"projectId", kId}});
  EXPECT_EQ(json_of(first), json::dump(json::Json(data(kId).string())));
  EXPECT_EQ(json_of(second), json_of(first));

  EXPECT_EQ(json_of(call("open_trovel_project_data_dir", {{"projectId", "p2"}})), "null");
  EXPECT_TRUE(fs::is_directory(data("p2")));
  // Exactly two calls: the two `ensure` calls between them have left no entry.
  EXPECT_EQ(opener->calls(), (std::vector<hx::test::RecordingOpener::Call>{{"open_path", projects().string()},
                                                                           {"open_path", data("p2").string()}}));

  // The opener's error is passed on unchanged. The folder is created before it is opened, so `p3`
  // exists in spite of the failure.
  opener->fail_with("Failed to open: no file manager");
  EXPECT_EQ(error_of(call("open_trovel_project_data_dir", {{"projectId", "p3"}})), "Failed to open: no file manager");
  EXPECT_TRUE(fs::is_directory(data("p3")));

  // An id may hold neither a space, a dot nor a non-ASCII letter, and both commands apply the same
  // rule.
  for (const std::string bad : {"..", "a b", "a.b", "caf\xC3\xA9"}) {
    EXPECT_EQ(error_of(call("open_trovel_project_data_dir", {{"projectId", bad}})), "Invalid project id: " + bad);
    EXPECT_EQ(error_of(call("ensure_trovel_project_data_dir", {{"projectId", bad}})), "Invalid project id: " + bad);
  }
  EXPECT_EQ(error_of(call("ensure_trovel_project_data_dir", json::Json::object())),
            "invalid args `projectId` for command `ensure_trovel_project_data_dir`: command "
            "ensure_trovel_project_data_dir missing required key projectId");
}

// Covers the text commands, which carry the contents as a JSON string in both directions.
TEST_F(DataCommands, DataFileWritesAndReads) {
  auto write = [&](const std::string& name, const std::string& contents) {
    return call("write_trovel_project_data_file", {{"projectId", kId}, {"fileName", name}, {"contents", contents}});
  };
  auto read = [&](const std::string& name) {
    return call("read_trovel_project_data_file", {{"projectId", kId}, {"fileName", name}});
  };
  ASSERT_EQ(json_of(write("face_detections.json", "{\"faces\":[1,2]}")), "null");
  // The contents are not parsed even if they are JSON themselves, so they come back as a string
  // with its quotes escaped.
  EXPECT_EQ(json_of(read("face_detections.json")), json::dump(json::Json("{\"faces\":[1,2]}")));
  // Empty contents are a valid write: the earlier text is cut away, and reading gives an empty
  // string, not an error.
  ASSERT_EQ(json_of(write("face_detections.json", "")), "null");
  EXPECT_EQ(hx::test::read_file(data(kId) / "face_detections.json"), "");
  EXPECT_EQ(json_of(read("face_detections.json")), "\"\"");

  EXPECT_EQ(error_of(write("a/b.json", "x")), "Invalid export file name: a/b.json");
  EXPECT_EQ(error_of(write("..", "x")), "Invalid export file name: ..");
  // The refused `a/b.json` must not have created its parent folder either.
  EXPECT_FALSE(fs::exists(data(kId) / "a"));

  // 0xC3 announces a two-byte character, but `(` cannot be its second byte, so the file is not
  // valid UTF-8.
  hx::test::write_file(data(kId) / "bad.txt", "\xC3(");
  fs::create_directories(data(kId) / "folder");
  EXPECT_EQ(error_of(read("bad.txt")), "stream did not contain valid UTF-8");
  // A missing file and a folder give the system's own texts here, without the file name.
  EXPECT_EQ(error_of(read("missing.json")), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(read("folder")), "Is a directory (os error 21)");
  EXPECT_EQ(error_of(read("")), "Export file name is empty.");
  EXPECT_EQ(error_of(call("read_trovel_project_data_file", {{"projectId", kId}})),
            "invalid args `fileName` for command `read_trovel_project_data_file`: command "
            "read_trovel_project_data_file missing required key fileName");
}

// The contents arrive as bytes instead of JSON, so no value needs escaping or has to be valid
// text.
TEST_F(DataCommands, ExportBytesComeBackAsABinaryBody) {
  const fs::path exports = data(kId) / "exports";
  fs::create_directories(exports / "folder.mp4");
  // The length is given because the data starts with a NUL, where a plain literal would already
  // end.
  hx::test::write_file(exports / "clip.mp4", std::string("\0\x01mp4", 5));
  hx::test::write_file(exports / "empty.mp4", "");
  auto read = [&](const std::string& name) {
    return call("read_trovel_export_file_bytes", {{"projectId", kId}, {"fileName", name}});
  };
  auto clip = read("clip.mp4");
  ASSERT_TRUE(clip && clip->is_bytes());
  EXPECT_EQ(clip->data(), (Bytes{0, 1, 'm', 'p', '4'}));
  // An empty file is still a binary body, with no bytes in it, so the caller can tell it from a
  // failure.
  auto empty = read("empty.mp4");
  ASSERT_TRUE(empty && empty->is_bytes());
  EXPECT_TRUE(empty->data().empty());
  // Unlike the data-file read, this command has its own text for a missing file and names it. A
  // folder of the right name is not reported as missing; it fails when it is read.
  EXPECT_EQ(error_of(read("missing.mp4")), "Export file not found: missing.mp4");
  EXPECT_EQ(error_of(read("folder.mp4")), "Is a directory (os error 21)");
  EXPECT_EQ(error_of(read("a\\b.mp4")), "Invalid export file name: a\\b.mp4");
}

}  // namespace
}  // namespace hx::commands
