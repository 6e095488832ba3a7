/*
 * Sends the MCP commands through the router and checks the catalog text and the path lookup for
 * the console program. The lookup is also called directly with made-up app paths in a temporary
 * folder, so its outcome does not depend on the build layout.
 */
#include <optional>

#include <gtest/gtest.h>

#include "commands/mcp_commands.h"
#include "commands/router.h"
#include "mcp/tools_catalog.h"
#include "support/test_support.h"

namespace hx::commands {
namespace {

// The answer lands in a local through the responder and is read as soon as route_command returns,
// so these commands must answer within the call. A missing answer fails the expectation and
// becomes an error reply, which keeps the caller from reading an empty optional.
Reply run(std::string command) {
  CommandTable table;
  register_mcp_commands(table);
  std::optional<Reply> got;
  Invocation inv;
  inv.command = std::move(command);
  inv.responder = Responder([&](Reply r) { got = std::move(r); });
  EXPECT_TRUE(route_command(table, Context{}, std::move(inv)));
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : fail("<no answer>");
}

const std::string kNotFound =
    "halvex-mcp not found beside the app. In a development build, build it with `cmake --build <build folder> "
    "--target halvex-mcp` and put the program from <build folder>/src/bin/halvex-mcp beside the halvex program.";

TEST(McpCommands, CatalogIsTheCompactCatalog) {
  auto reply = run("get_halvex_mcp_tools_catalog");
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->text(), json::dump(mcp::build_tools_catalog()));
  EXPECT_TRUE(reply->text().starts_with(R"({"instructions":"Halvex MCP (local SQLite, no login). Clipping: )"));
}

TEST(McpCommands, ConsoleProgramBesideTheApp) {
  hx::test::TempDir dir;
  const auto app = dir / "halvex";
  hx::test::write_file(app, "");
  EXPECT_EQ(mcp_program_path_beside(app).error().text, kNotFound);
  EXPECT_EQ(mcp_program_path_beside(std::nullopt).error().text, kNotFound);
  EXPECT_EQ(mcp_program_path_beside(std::filesystem::path("halvex")).error().text, kNotFound);

  // A folder of that name counts as well as a file.
  std::filesystem::create_directory(dir / "halvex-mcp");
  EXPECT_EQ(mcp_program_path_beside(app), (dir / "halvex-mcp").string());
  // The folder has to go first, because a file cannot be written under a name that a folder holds.
  std::filesystem::remove(dir / "halvex-mcp");
  hx::test::write_file(dir / "halvex-mcp", "#!/bin/sh\n");
  EXPECT_EQ(mcp_program_path_beside(app), (dir / "halvex-mcp").string());

  // The test program has no console program beside it.
  auto reply = run("get_halvex_mcp_path");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, kNotFound);
}

}  // namespace
}  // namespace hx::commands
