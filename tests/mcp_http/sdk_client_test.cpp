// An outside MCP client, the SDK's Client over its streamable HTTP transport
// (a Node script), against the desktop program's start of the server with
// the seven tools on a real, migrated database file.

#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "mcp/http/mcp_http_server.h"
#include "storage/database.h"
#include "support/test_support.h"

namespace hx::test {
namespace {

// Keeps each emitted event with its payload in order of arrival. The mutex lets emit be called
// from more than one thread without corrupting the vector.
class RecordingSink : public platform::EventSink {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    // The name arrives as a view, so it is copied into a string that can outlive the call.
    events_.emplace_back(std::string(event), payload);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

TEST(SdkClient, TwoSessionsInitialiseListAndCallTheTools) {
  FakeHome home;
  TempDir dir;
  auto db = storage::open_database(dir / "trovel.sqlite3", {});
  ASSERT_TRUE(db) << db.error().text;
  const std::string project = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(db->execute(
      "INSERT INTO local_projects (id, owner_id, name, description, project_type, payload_json, created_at, "
      "updated_at, trovel_owner_id) VALUES (?, 'halvex-local-workspace-v1', 'Talk', NULL, 'trovel', '{}', "
      "'2026-03-01T00:00:00+00:00', '2026-03-01T00:00:00+00:00', NULL)",
      {storage::sql::text(project)}));
  // The project id is bound both as record key and as project id. The record holds two timed
  // words, and the transcript check below looks for the first, "Hello".
  ASSERT_TRUE(db->execute(
      "INSERT INTO local_records (namespace, record_key, project_id, payload_json, updated_at) VALUES "
      "('trovel-range-words', ?, ?, ?, '2026-03-01T00:00:00+00:00')",
      {storage::sql::text(project), storage::sql::text(project),
       storage::sql::text(R"([{"text":"Hello","start":0.5,"end":0.9},{"text":"there","start":1.0,"end":1.4}])")}));

  // Port 0 lets the system pick a free port, so the script is told the address through
  // handle->url.
  auto handle = mcp::start_mcp_http_server(std::make_shared<RecordingSink>(), *db, 0);
  ASSERT_TRUE(handle) << handle.error().text;
  const auto script = std::filesystem::path(HALVEX_MCP_HTTP_TEST_DIR) / "sdk_client.mjs";
  auto run = run_command({"node", script.string(), handle->url, project});
  // Shut down before the exit code is asserted: ASSERT_EQ returns from the test at once, and a
  // failing script would otherwise skip this call.
  handle->shutdown();
  ASSERT_EQ(run.exit_code, 0) << run.output;

  // Searching from the end drops whatever was printed before the report. With no report at all,
  // rfind gives npos and substr throws.
  auto out = json::parse(run.output.substr(run.output.rfind("{\"sessions\"")));
  ASSERT_TRUE(out) << run.output;
  const auto& o = *out;
  ASSERT_TRUE(o["sessions"][0].is_string());
  EXPECT_NE(o["sessions"][0], o["sessions"][1]);
  EXPECT_EQ(o["server"]["name"], "halvex");
  EXPECT_EQ(o["server"]["version"], "26.11.1");
  // Array equality depends on order, so both sessions must list the names alphabetically.
  const json::Json seven = {"get_ai_clips",  "get_export_details", "get_project_transcript",      "list_exports",
                            "list_projects", "patch_ai_clips",     "patch_export_social_metadata"};
  EXPECT_EQ(o["tools"][0], seven);
  EXPECT_EQ(o["tools"][1], seven);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(o["listProjects"][i]["isError"], false);
    // The tool's text is itself JSON inside a JSON string, hence the second parse.
    auto projects = json::parse(o["listProjects"][i]["text"].get<std::string>());
    ASSERT_TRUE(projects) << o["listProjects"][i];
    EXPECT_NE(o["listProjects"][i]["text"].get<std::string>().find(project), std::string::npos);
  }
  EXPECT_EQ(o["transcript"]["isError"], false);
  EXPECT_NE(o["transcript"]["text"].get<std::string>().find("Hello"), std::string::npos);
  EXPECT_EQ(o["patched"]["isError"], false) << o["patched"];
  EXPECT_NE(o["clips"]["text"].get<std::string>().find("Intro"), std::string::npos) << o["clips"];
  // JSON-RPC's code for invalid params: a protocol error, not a result with isError set.
  EXPECT_EQ(o["unknown"]["code"], -32602);
}

}  // namespace
}  // namespace hx::test
