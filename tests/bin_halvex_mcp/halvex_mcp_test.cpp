// Process tests of halvex-mcp: the built program on a seeded database, driven
// through its standard input, with its standard output and error apart.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "mcp/http/mcp_http_server.h"
#include "platform/event_sink.h"
#include "storage/database.h"
#include "storage/repository/record_repository.h"
#include "support/test_support.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::ScopedEnv;

// Has an id and so gets an answer line, while kInitialized below has none and gets no answer. The
// line counts expected in the tests rest on this.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Splits the program's output into one JSON value per line. A line that does not parse is reported
// and left out, and text after the last line feed is reported and ends the loop, so callers check
// the size before they index.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "every message ends with a line feed";
    if (nl == std::string::npos) break;
    auto parsed = json::parse(out.substr(start, nl - start));
    EXPECT_TRUE(parsed) << "not a JSON line: " << out.substr(start, nl - start);
    if (parsed) lines.push_back(*parsed);
    start = nl + 1;
  }
  return lines;
}

// Gives project p-1 two words, "Hi" at index 0 and "there" at index 1, which are the words the
// clip tests refer to. The ASSERT lines return from this helper only; the calling test goes on
// after a failure.
void seed(const fs::path& path) {
  auto db = storage::init_database_at(path);
  ASSERT_TRUE(db) << db.error().text;
  ASSERT_TRUE(db->execute(
      "INSERT INTO local_projects (id, owner_id, name, description, project_type, payload_json, created_at, "
      "updated_at, trovel_owner_id) VALUES ('p-1', 'halvex-local-workspace-v1', 'Pod', NULL, 'trovel', '{}', "
      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', NULL)"));
  ASSERT_TRUE(storage::put_record(
      *db, "trovel-range-words", "p-1", "p-1",
      Json::parse(R"([{"text":"Hi","start":0.5,"end":0.9},{"text":"there","start":1,"end":1.5}])")));
}

// Hands over the whole input at once and returns when the program has ended, so each call is a
// complete session in a process of its own. State passes from one call to the next only through
// the database file.
test::ProcessResult run_mcp(const std::string& input) {
  return test::run_process({HALVEX_MCP_BINARY, "--ignored"}, input);
}

class HalvexMcp : public ::testing::Test {
 protected:
  // Order matters here: db_path is built from home and db_env from db_path, and members are
  // initialised in the order they are declared. The environment must be set before run_mcp, since
  // the program inherits it at its start.
  test::FakeHome home;
  fs::path db_path = home.home() / "db" / "nested" / "trovel.sqlite3";
  ScopedEnv db_env{"HALVEX_DB_PATH", db_path.string()};
  // No desktop program listens on this port during the tests.
  ScopedEnv port_env{"HALVEX_MCP_PORT", "1"};
};

TEST_F(HalvexMcp, EndOfInputBeforeTheSessionIsAHandshakeError) {
  auto r = run_mcp("");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: connection closed: initialize request\n");
  // The database folder was created on the way.
  EXPECT_TRUE(fs::exists(db_path));

  // A well-formed message that is not a request fails the handshake too, with a text that names
  // the method it got.
  auto notification = run_mcp(kInitialized + "\n");
  EXPECT_EQ(notification.exit_code, 1);
  EXPECT_EQ(notification.out, "");
  EXPECT_EQ(notification.err,
            "Error: expect initialized request, but received: notification notifications/initialized\n");
}

TEST_F(HalvexMcp, ServesASessionOnStandardOutputOnly) {
  seed(db_path);
  // Nine lines go in and five answers come out. The ping is answered even before initialize; the
  // line ending in a carriage return is accepted; the blank line, the notification and the two
  // broken lines yield neither an answer nor any error output. The answers are therefore for ids
  // 0, 1, 2, 3 and 4, in that order.
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"ping"})"
      "\n" +
      kInit + "\r\n\n" + kInitialized + "\nthis is not json\n{\"jsonrpc\":\"2.0\"\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_project_transcript","arguments":{"projectId":"p-1"}}})" +
      "\n" + R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})" + "\n";
  auto r = run_mcp(input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], Json::parse(R"({"jsonrpc":"2.0","id":0,"result":{}})"));
  EXPECT_EQ(lines[1]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(lines[1]["result"]["serverInfo"], Json::parse(R"({"name":"halvex","version":"26.11.1"})"));
  ASSERT_EQ(lines[2]["result"]["tools"].size(), 7u);
  EXPECT_EQ(lines[2]["result"]["tools"][0]["name"], "get_ai_clips");
  EXPECT_EQ(lines[3]["result"]["isError"], false);
  // The tool's result is JSON carried as a string inside the text field, so it has to be parsed a
  // second time.
  auto transcript = json::parse(lines[3]["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(transcript);
  EXPECT_EQ((*transcript)["projectName"], "Pod");
  EXPECT_EQ((*transcript)["wordCount"], 2);
  // An unknown tool is a protocol error (invalid params) with no result, unlike a known tool that
  // fails, which answers with a result whose isError is true.
  EXPECT_EQ(lines[4]["error"]["code"], -32602);
  EXPECT_EQ(lines[4]["error"]["message"], "tool not found");
}

TEST_F(HalvexMcp, DatabasePathChoice) {
  // An empty HALVEX_DB_PATH counts as unset: the desktop program's file is used.
  ScopedEnv empty("HALVEX_DB_PATH", "");
  // Once initialize has come in, the end of input is a normal end with status 0, even though the
  // initialized notification was never sent.
  auto r = run_mcp(kInit + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(home.data_home() / "com.halvex.app" / "trovel.sqlite3"));
  // A file that is no database fails the start with the database layer's text.
  test::write_file(home.home() / "bad.sqlite3", std::string(4096, 'x'));
  // Overrides the empty value set above, which is still in scope.
  ScopedEnv bad("HALVEX_DB_PATH", (home.home() / "bad.sqlite3").string());
  auto failed = run_mcp(kInit + "\n");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("Error: ", 0), 0u) << failed.err;
}

// The MCP SDK's own client, over its stdio transport, lists and calls every tool.
TEST_F(HalvexMcp, OutsideSdkClientCallsEveryTool) {
  seed(db_path);
  auto r = test::run_process({"node", HALVEX_MCP_SDK_CLIENT, HALVEX_MCP_BINARY}, "");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto report = json::parse(r.out);
  ASSERT_TRUE(report) << r.out;
  // Compared as an array, so the order of the names counts as well as the set.
  EXPECT_EQ((*report)["tools"],
            Json::parse(R"(["get_ai_clips","get_export_details","get_project_transcript","list_exports",)"
                        R"("list_projects","patch_ai_clips","patch_export_social_metadata"])"));
  const auto& calls = (*report)["calls"];
  EXPECT_EQ(calls["list_projects"]["isError"], false);
  EXPECT_EQ(calls["get_project_transcript"]["isError"], false);
  EXPECT_EQ(calls["patch_ai_clips"]["isError"], false) << calls["patch_ai_clips"];
  EXPECT_EQ(calls["get_ai_clips"]["isError"], false);
  EXPECT_EQ(calls["list_exports"]["isError"], false);
  // The seed adds no export, so both export tools fail here, and they do so inside the result
  // instead of as a protocol error.
  EXPECT_EQ(calls["get_export_details"]["isError"], true);
  EXPECT_EQ(calls["get_export_details"]["text"], "Export not found: missing-export");
  EXPECT_EQ(calls["patch_export_social_metadata"]["isError"], true);
  auto clips = json::parse(calls["get_ai_clips"]["text"].get<std::string>());
  ASSERT_TRUE(clips);
  // The seed stores no clips, so this one comes from the client's own patch_ai_clips call.
  EXPECT_EQ((*clips)["clips"].size(), 1u) << *clips;
}

// One tools/call of patch_ai_clips or get_ai_clips through the program,
// answered with the tool's JSON.
Json call_clip_tool(const std::string& name, const Json& arguments) {
  const Json call = {
      {"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
  // Three messages, two answers: the tool's answer is lines[1], because the notification gets
  // none. The size test below comes first in its condition, so that index is read only when it
  // exists.
  auto r = run_mcp(kInit + "\n" + kInitialized + "\n" + call.dump() + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  if (lines.size() != 2u || lines[1]["result"]["isError"] != false) {
    ADD_FAILURE() << r.out;
    return Json();
  }
  auto answer = json::parse(lines[1]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_TRUE(answer);
  return answer ? *answer : Json();
}

// Builds a clip of one segment given by word indexes: (0, 0) starts and ends at "Hi", (0, 1) runs
// from "Hi" to "there".
Json clip_input(const std::string& label, int first, int last) {
  return {{"label", label}, {"segments", Json::array({{{"wordStartIdx", first}, {"wordEndIdx", last}}})}};
}

// Keeps the list's own order, so a comparison checks position as well as number and label.
std::vector<std::pair<std::uint64_t, std::string>> numbered(const Json& clips) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& c : clips) out.emplace_back(c["index"].get<std::uint64_t>(), c["label"].get<std::string>());
  return out;
}

// An agent appends a, b, c; the page deletes b the way it writes the list
// (a conditional store of the list it read, without b); the agent then
// appends d, which takes a number of its own instead of c's.
TEST_F(HalvexMcp, AnAppendAfterAPageDeleteNeverRepeatsAClipNumber) {
  seed(db_path);
  const Json first =
      call_clip_tool("patch_ai_clips",
                     {{"projectId", "p-1"},
                      {"mode", "append"},
                      {"clips", Json::array({clip_input("a", 0, 0), clip_input("b", 1, 1), clip_input("c", 0, 1)})}});
  ASSERT_EQ(numbered(first["clips"]),
            (std::vector<std::pair<std::uint64_t, std::string>>{{0, "a"}, {1, "b"}, {2, "c"}}));

  auto db = storage::init_database_at(db_path);
  ASSERT_TRUE(db) << db.error().text;
  auto stored = storage::get_record(*db, "trovel-clips", "p-1:ai");
  // Two separate checks: the read itself succeeded, and it found a record. The message tells which
  // of them failed.
  ASSERT_TRUE(stored && *stored) << (stored ? "no record" : stored.error().text);
  Json without_b = Json::array();
  for (const auto& c : **stored)
    if (c["label"] != "b") without_b.push_back(c);
  // Passes the list exactly as it was read, as the store is made only if the record still equals
  // it. A refused store is not an error, which is why written is checked apart from swap.
  auto swap = storage::put_record_if_unchanged(*db, "trovel-clips", "p-1:ai", "p-1", **stored, without_b);
  ASSERT_TRUE(swap) << swap.error().text;
  ASSERT_TRUE(swap->written);

  const Json second = call_clip_tool(
      "patch_ai_clips", {{"projectId", "p-1"}, {"mode", "append"}, {"clips", Json::array({clip_input("d", 1, 1)})}});
  // After the delete, 0 and 2 remain. Numbering by list length would give d the number 2, which c
  // already has; the highest number plus one gives 3.
  const std::vector<std::pair<std::uint64_t, std::string>> expected{{0, "a"}, {2, "c"}, {3, "d"}};
  EXPECT_EQ(numbered(second["clips"]), expected);
  // Read by a new process, so the numbers must have been stored and not just worked out for the
  // answer.
  EXPECT_EQ(numbered(call_clip_tool("get_ai_clips", {{"projectId", "p-1"}})["clips"]), expected);
}

class RecordingSink : public platform::EventSink {
 public:
  // Takes copies under the lock: the view's text need only last for this call, and the test may be
  // reading from another thread.
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
  }
  // Returns as soon as count events are there, including ones that came before the call, or after
  // ten seconds with whatever has arrived. The caller must check the size itself.
  std::vector<std::pair<std::string, Json>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A social patch made through halvex-mcp while the desktop program's server
// runs reaches the desktop program's page as "trovel-exports-changed".
TEST_F(HalvexMcp, SocialPatchReachesTheRunningDesktopProgram) {
  seed(db_path);
  auto db = storage::init_database_at(db_path);
  ASSERT_TRUE(db) << db.error().text;
  ASSERT_TRUE(db->execute(
      "INSERT INTO trovel_exports (id, project_id, clip_index, format_id, file_name, relative_path, width, height, "
      "file_size, clip_start_sec, clip_end_sec, exported_at, transcript_plain, transcript_timestamped, social_title, "
      "social_short_description, social_description, social_description_timestamped, social_hashtags, "
      "render_signature, created_at, updated_at) VALUES ('e-1', 'p-1', 0, 'tiktok', 'e-1.mp4', 'exports/e-1.mp4', "
      "1080, 1920, 10, 0.0, 5.0, '2026-01-02T00:00:00+00:00', 'Hi there', '[0:00] Hi there', '', '', '', '', '', "
      "NULL, '2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00')"));
  auto sink = std::make_shared<RecordingSink>();
  // Port 0 lets the system pick a free one; the number actually bound is read from server->port
  // and replaces the fixture's port 1 for the program started below.
  auto server = mcp::start_mcp_http_server(sink, *db, 0);
  ASSERT_TRUE(server) << server.error().text;
  ScopedEnv port("HALVEX_MCP_PORT", std::to_string(server->port));

  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"patch_export_social_metadata","arguments":{"exportId":"e-1","title":"A title"}}})";
  auto r = run_mcp(kInit + "\n" + call + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[1]["result"]["isError"], false) << lines[1];

  // Wait before the shutdown, while the server can still take in and pass on the notice.
  auto events = sink->wait_for(1);
  server->shutdown();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "trovel-exports-changed");
  // The call named only the export, so the project id in the event has to come from the stored
  // row.
  EXPECT_EQ(events[0].second, Json::parse(R"({"projectId":"p-1","exportId":"e-1","reason":"mcp"})"));
}

}  // namespace
}  // namespace hx
