/*
 * Checks what a client sees when it connects and asks for the tools: the negotiated protocol
 * version, the server's identity, and the list of tools with their input schemas. It also checks
 * by address that schemas are shared objects, both between tools with equal parameters and between
 * servers.
 */
#include "tools_fixture.h"

#include "mcp/tool_params.h"

namespace hx::mcp::test {
namespace {

TEST(ToolsList, SevenToolsSortedWithTheirSchemas) {
  ToolsDb t;
  // A cursor makes no difference: both requests must give the same complete list.
  for (const char* params : {"{}", R"({"cursor":"next"})"}) {
    auto answer = t.request("tools/list", json::Json::parse(params));
    ASSERT_TRUE(answer);
    expect_golden("tools_list.json", json::pretty(*answer));
  }
  auto answer = t.request("tools/list", json::Json::object());
  for (const auto& tool : (*answer)["tools"]) {
    std::vector<std::string> keys;
    for (auto it = tool.begin(); it != tool.end(); ++it) keys.push_back(it.key());
    // Key order is part of the check; sorted keys would put description before name.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
    const auto& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_FALSE(schema.contains("title"));
    EXPECT_FALSE(schema.contains("description"));
  }
}

TEST(ToolsList, SchemasAreBuiltOnceAndShared) {
  ToolsDb t;
  const auto* transcript = t.server.router().find("get_project_transcript");
  const auto* clips = t.server.router().find("get_ai_clips");
  ASSERT_TRUE(transcript && clips);
  // Compares pointers, not content: an equal copy would fail.
  EXPECT_EQ(transcript->first.input_schema.get(), clips->first.input_schema.get());
  McpServer other(t.db);
  EXPECT_EQ(other.router().find("list_exports")->first.input_schema.get(), list_exports_input_schema().get());
}

TEST(Initialize, IdentityAndNegotiatedVersion) {
  // A version in the table's first five rows is echoed back; the unknown 1999-01-01 is answered
  // with 2025-11-25.
  struct Case {
    const char* asked;
    const char* answered;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"}, {"1999-01-01", "2025-11-25"}};
  ToolsDb t;
  for (const auto& c : cases) {
    auto answer = t.request("initialize", json::Json{{"protocolVersion", c.asked},
                                                     {"capabilities", json::Json::object()},
                                                     {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["protocolVersion"], c.answered);
    (*answer)["protocolVersion"] = "negotiated";
    // The version was replaced by a fixed word, so one golden file serves all six cases.
    expect_golden("initialize.json", json::pretty(*answer));
  }
}

}  // namespace
}  // namespace hx::mcp::test
