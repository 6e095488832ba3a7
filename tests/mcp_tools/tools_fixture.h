/*
 * Lets a test drive the MCP tools end to end without a transport. A test builds a `ToolsDb`, seeds
 * rows through its `db`, then sends tool calls through `request()` to the router of a server
 * opened on that same database, so each call reads what was seeded. `call()` and `call_error()`
 * split the outcomes into tool results and protocol errors, and `ok()` and `error()` split the
 * tool results again by their error flag. One `session` serves all the calls of a `ToolsDb`. A
 * failed seed or call is recorded as a test failure, but the test body goes on.
 */
#pragma once
// A migrated database file in a temporary folder with an MCP server on it,
// helpers that seed projects, records and exports straight into the tables,
// tool calls through the request handler, and golden-file comparison.
//
// Golden files live in tests/mcp_tools/golden; run the tests with
// HALVEX_UPDATE_GOLDEN=1 to rewrite them from the current answers.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "mcp/protocol/request_handler.h"
#include "mcp/server.h"
#include "storage/database.h"
#include "support/test_support.h"

namespace hx::mcp::test {

// Built from the source folder fixed at compile time, so golden files are found, and rewritten, in
// the source tree whatever the working directory of the test run.
inline std::filesystem::path golden_dir() {
  return std::filesystem::path(HALVEX_SOURCE_DIR) / "tests/mcp_tools/golden";
}

// Compares `text` with the golden file `name` (or rewrites it on request).
inline void expect_golden(const std::string& name, const std::string& text) {
  // A golden file holds the text plus one newline, and the comparison takes exactly one newline
  // off again. The text "abc" is stored as "abc\n" and read back as "abc"; a text that itself ends
  // in a newline, "abc\n", is stored with two and keeps one.
  const auto path = golden_dir() / name;
  const char* update = std::getenv("HALVEX_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites. In that mode nothing is compared, so the run cannot report
  // a mismatch here.
  if (update && std::string(update) == "1") {
    hx::test::write_file(path, text + "\n");
    return;
  }
  std::string want = hx::test::read_file(path);
  // An empty read counts as a missing file. An empty answer is still representable, because it is
  // stored as a single newline. The assertion leaves only this function; the calling test
  // continues.
  ASSERT_FALSE(want.empty()) << "missing golden file " << path;
  if (want.ends_with('\n')) want.pop_back();
  EXPECT_EQ(text, want) << "golden file " << name;
}

// Returns a plain `Database` so that it can initialise a member. GoogleTest's fatal assertions
// need a function returning void, so a failed open is recorded and then aborts the process: there
// is no database to return.
inline storage::Database open_db(const std::filesystem::path& path) {
  storage::PoolOptions options;
  options.max_connections = 2;
  auto db = storage::open_database(path, options);
  if (!db) {
    ADD_FAILURE() << db.error().text;
    std::abort();
  }
  // `db` is the result wrapper and not the database, so the value inside has to be moved out
  // explicitly.
  return std::move(*db);
}

// The fatal assertion sits in a void function of its own, so the helpers below can use it
// anywhere. It ends `must` alone: after a failed insert the calling test still runs. The number in
// the result is not looked at.
inline void must(const Result<std::int64_t>& r) { ASSERT_TRUE(r) << r.error().text; }

// Members are built from top to bottom, and later ones use earlier ones: `db` needs `dir`, and
// `server` needs `db`. The mutex member and the captured `this` tie the object to one place, so it
// can be neither copied nor moved.
struct ToolsDb {
  hx::test::FakeHome home;
  hx::test::TempDir dir;
  storage::Database db = open_db(dir / "trovel.sqlite3");
  std::mutex events_mutex;
  std::vector<trovel::TrovelExportsChangedEvent> events;
  // The callback writes to `events` under `events_mutex`. Both are declared before the server and
  // therefore outlive it. A test that reads `events` while calls may still be running has to take
  // the same mutex.
  McpServer server{db, [this](const trovel::TrovelExportsChangedEvent& e) {
                     std::lock_guard lock(events_mutex);
                     events.push_back(e);
                   }};
  Session session;

  // `updated_at` fills both the creation and the update column. The description and the Trovel
  // owner stay NULL and the payload is an empty object.
  void add_project(const std::string& id, const std::string& name, const std::string& updated_at,
                   const std::string& type = "trovel") {
    must(db.execute(
        "INSERT INTO local_projects (id, owner_id, name, description, project_type, payload_json, created_at, "
        "updated_at, trovel_owner_id) VALUES (?, 'halvex-local-workspace-v1', ?, NULL, ?, '{}', ?, ?, NULL)",
        {sql::text(id), sql::text(name), sql::text(type), sql::text(updated_at), sql::text(updated_at)}));
  }

  // Stores a record's payload text as it is (also text that is no valid
  // record); an empty project id leaves the record without a project.
  void put_record(const std::string& ns, const std::string& key, const std::string& project_id,
                  const std::string& payload) {
    // On a repeated namespace and key only the payload is replaced. Storing ("ns", "k", "p1", "A")
    // and then ("ns", "k", "", "B") leaves payload B still attached to project p1, with the same
    // update time.
    must(db.execute(
        "INSERT INTO local_records (namespace, record_key, project_id, payload_json, updated_at) VALUES (?, ?, ?, ?, "
        "'2026-01-01T00:00:00+00:00') ON CONFLICT (namespace, record_key) DO UPDATE SET payload_json = "
        "excluded.payload_json",
        {sql::text(ns), sql::text(key), project_id.empty() ? sql::null() : sql::text(project_id), sql::text(payload)}));
  }
  // The record key is the project id itself, so a project has one words record and a second call
  // replaces its payload.
  void put_words(const std::string& project_id, const std::string& payload) {
    put_record("trovel-range-words", project_id, project_id, payload);
  }
  // The key is the project id with ":ai" appended, for example "p1:ai", while the project column
  // still holds the plain "p1".
  void put_ai_clips(const std::string& project_id, const std::string& payload) {
    put_record("trovel-clips", project_id + ":ai", project_id, payload);
  }
  std::optional<std::string> record_text(const std::string& ns, const std::string& key) {
    auto row = db.query_one("SELECT payload_json FROM local_records WHERE namespace = ? AND record_key = ?",
                            {sql::text(ns), sql::text(key)});
    // A failed query and an absent row both come back as no value, as does a column that is NULL
    // or cannot be read. A test that expects nothing here therefore cannot tell an absent record
    // from a database error.
    if (!row || !*row) return std::nullopt;
    auto text = (*row)->text("payload_json");
    return text && *text ? std::optional<std::string>(**text) : std::nullopt;
  }

  // The defaults describe a complete export, so a test sets just the fields it cares about, at
  // least the two ids. Clearing `start_sec` or `end_sec` stores NULL, which differs from the
  // default start of 0.0.
  struct Export {
    std::string id;
    std::string project_id;
    std::string format_id = "tiktok";
    std::string exported_at = "2026-01-15T10:30:00Z";
    int clip_index = 0;
    std::string transcript_timestamped = "[0:00] Hello there";
    std::string title, description, hashtags;
    std::optional<double> start_sec = 0.0, end_sec = 30.0;
  };
  void add_export(const Export& e) {
    // The 22 values are bound by position, so their order must follow the column list below
    // exactly. File names derive from the id: "e1" gives "e1.mp4" and "exports/e1.mp4", but no
    // such file is written. The plain transcript is fixed, so changing `transcript_timestamped`
    // alone makes the two transcripts differ.
    const std::vector<sql::Value> values = {sql::text(e.id),
                                            sql::text(e.project_id),
                                            sql::Value{static_cast<std::int64_t>(e.clip_index)},
                                            sql::text(e.format_id),
                                            sql::text(e.id + ".mp4"),
                                            sql::text("exports/" + e.id + ".mp4"),
                                            sql::Value{std::int64_t{1080}},
                                            sql::Value{std::int64_t{1920}},
                                            sql::Value{std::int64_t{1000}},
                                            e.start_sec ? sql::Value{*e.start_sec} : sql::null(),
                                            e.end_sec ? sql::Value{*e.end_sec} : sql::null(),
                                            sql::text(e.exported_at),
                                            sql::text("Hello there"),
                                            sql::text(e.transcript_timestamped),
                                            sql::text(e.title),
                                            sql::text(""),
                                            sql::text(e.description),
                                            sql::text(""),
                                            sql::text(e.hashtags),
                                            sql::null(),
                                            sql::text(e.exported_at),
                                            sql::text(e.exported_at)};
    must(db.execute(
        "INSERT INTO trovel_exports (id, project_id, clip_index, format_id, file_name, relative_path, width, height, "
        "file_size, clip_start_sec, clip_end_sec, exported_at, transcript_plain, transcript_timestamped, "
        "social_title, social_short_description, social_description, social_description_timestamped, "
        "social_hashtags, render_signature, created_at, updated_at) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values));
  }
  void add_publish(const std::string& id, const std::string& export_id, const std::string& platform,
                   const std::string& status) {
    // The job id, external id, watch URL, error message and publish time are NULL whatever
    // `status` says, and both row times are the same fixed moment.
    must(db.execute(
        "INSERT INTO trovel_export_publishes (id, export_id, platform, status, job_id, external_id, watch_url, "
        "error_message, published_at, created_at, updated_at) VALUES (?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL, "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
        {sql::text(id), sql::text(export_id), sql::text(platform), sql::text(status)}));
  }

  // Calls the handler directly and hands back its answer, or its RPC error, untouched. The request
  // id is always 1, since only one request is made at a time.
  RpcAnswer request(const std::string& method, const json::Json& params) {
    return handle_mcp_request(server.router(), Request{json::Json(1), method, params}, session);
  }

  // A tools/call whose result must be a normal (text) tool result.
  struct Text {
    std::string text;
    bool is_error = false;
  };
  Text call(const std::string& tool, const std::string& arguments_json) {
    json::Json params{{"name", tool}};
    // An empty string leaves the "arguments" member out altogether, while "{}" sends an empty
    // object. Tests can thus tell the two requests apart.
    if (!arguments_json.empty()) params["arguments"] = json::Json::parse(arguments_json);
    auto answer = request("tools/call", params);
    // On an RPC error the failure is recorded and an empty, non-error `Text` is returned. `ok()`
    // then adds no second failure, but `error()` does, because it expects the flag to be set.
    if (!answer) {
      ADD_FAILURE() << tool << " " << arguments_json << ": RPC error " << answer.error().text;
      return {};
    }
    const auto& content = (*answer)["content"];
    // A tool result is expected to hold exactly one content item, of type text. Its text and the
    // error flag are handed on without judging the flag.
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "text");
    return Text{content[0]["text"].get<std::string>(), (*answer)["isError"].get<bool>()};
  }
  // A tools/call whose result must be the JSON-RPC error; its message.
  std::string call_error(const std::string& tool, const std::string& arguments_json, int* code = nullptr) {
    json::Json params{{"name", tool}};
    if (!arguments_json.empty()) params["arguments"] = json::Json::parse(arguments_json);
    auto answer = request("tools/call", params);
    // A tool result marked as an error is still an answer, so it fails here too; only a request
    // rejected by the protocol layer passes. On failure `*code` keeps its old value and the
    // returned message is empty.
    if (answer) {
      ADD_FAILURE() << tool << " " << arguments_json << ": no RPC error but " << json::dump(*answer);
      return {};
    }
    if (code) *code = answer.error().code;
    // These errors are expected to carry a code and a message but no extra data.
    EXPECT_FALSE(answer.error().data.has_value());
    return answer.error().text;
  }
  // The text of a successful tool result.
  std::string ok(const std::string& tool, const std::string& arguments_json) {
    // The text is returned even when the flag is wrong, so a following comparison also shows what
    // the tool said.
    auto t = call(tool, arguments_json);
    EXPECT_FALSE(t.is_error) << tool << " " << arguments_json << ": " << t.text;
    return t.text;
  }
  // The text of a tool result marked as an error.
  std::string error(const std::string& tool, const std::string& arguments_json) {
    auto t = call(tool, arguments_json);
    EXPECT_TRUE(t.is_error) << tool << " " << arguments_json << ": " << t.text;
    return t.text;
  }
};

}  // namespace hx::mcp::test
