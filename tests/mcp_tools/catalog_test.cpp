/*
 * Compares the tools catalog with a golden file and with the descriptions that a running server
 * gives for tools/list, so one text cannot change without the other. A second test looks up usage
 * examples, which are found by exact name.
 */
#include "tools_fixture.h"

#include "mcp/tools_catalog.h"

namespace hx::mcp::test {
namespace {

TEST(ToolsCatalog, TwoSectionsWithTheListedDescriptions) {
  const auto catalog = build_tools_catalog();
  expect_golden("tools_catalog.json", json::dump(catalog));

  ToolsDb t;
  auto listed = t.request("tools/list", json::Json::object());
  ASSERT_TRUE(listed);
  std::map<std::string, std::string> descriptions;
  for (const auto& tool : (*listed)["tools"]) descriptions[tool["name"]] = tool["description"];
  std::vector<std::string> seen;
  for (const auto& section : catalog["sections"]) {
    for (const auto& tool : section["tools"]) {
      seen.push_back(tool["name"]);
      // The lookup with at() throws for a catalog tool that the server does not list, so an extra
      // entry fails the test too.
      EXPECT_EQ(tool["description"], descriptions.at(tool["name"]));
    }
  }
  // The order counts as well, sections first and tools within them.
  EXPECT_EQ(seen, (std::vector<std::string>{"list_projects", "get_project_transcript", "get_ai_clips", "patch_ai_clips",
                                            "list_exports", "get_export_details", "patch_export_social_metadata"}));
}

TEST(ToolsCatalog, ExamplesOfUnknownNamesAreEmpty) {
  for (const char* name : {"", "List_projects", "list_projects ", "nothing"}) {
    auto [input, output] = tool_examples(name);
    EXPECT_EQ(input, json::Json::object()) << name;
    EXPECT_EQ(output, json::Json::object()) << name;
  }
  EXPECT_EQ(json::dump(tool_examples("list_projects").first), R"({"rows":20,"skip":0})");
}

}  // namespace
}  // namespace hx::mcp::test
