/*
 * Calls handle_mcp_request directly, with no transport, on a router of three small tools, and
 * checks the result or the error it returns. A Session is passed by reference and carries the
 * version asked for in initialize over to later calls, so a test that needs another starting state
 * makes another Session. A request can also bring its own version in _meta, which caps_meta
 * builds. Many results are compared as dumped text, so the order of members is checked along with
 * their values.
 */
#include <gtest/gtest.h>

#include "mcp/protocol/request_handler.h"

namespace hx::mcp {
namespace {

// Written exactly as a compact dump prints it, because it is compared as text both in the
// refusal's data and in the server/discover result.
const char* kSupported = R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])";

// The tools are added out of alphabetical order, so that the listing test can tell sorting by name
// from order of insertion.
ToolRouter echo_router() {
  ToolRouter router;
  for (const char* name : {"zeta", "alpha", "mid"}) {
    auto schema = std::make_shared<const Ordered>(Ordered{{"type", "object"}});
    router.add({name, std::string("tool ") + name, schema},
               [name](const Json& args, const RequestContext&) -> ToolOutcome {
                 // The two failures take different roads: "fail" gives an ordinary result with
                 // isError true, while "bad" gives an RpcError, which becomes the error of the
                 // whole request.
                 if (args.contains("fail")) return ToolResult{"it failed", true};
                 if (args.contains("bad"))
                   return std::unexpected(RpcError{kInvalidParams, "failed to deserialize parameters: x", {}});
                 // The name and the dumped arguments in the text show which tool ran and what it
                 // was given.
                 return ToolResult{std::string(name) + ":" + args.dump(), false};
               });
  }
  return router;
}

// Sends one request with id 1. The params are JSON text, and the default "null" parses to a JSON
// null, which stands for a request without params.
RpcAnswer call(const ToolRouter& router, Session& session, const std::string& method, const char* params = "null") {
  return handle_mcp_request(router, Request{Json(1), method, Json::parse(params)}, session);
}

// Fills in both negotiation members that server/discover demands. The version is free, so a test
// can also ask for one that is not supported.
Json caps_meta(const std::string& version) {
  return Json{{"_meta",
               {{"io.modelcontextprotocol/protocolVersion", version},
                {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}};
}

TEST(McpHandler, InitializeNegotiatesTheVersion) {
  const auto router = echo_router();
  // A supported version is answered as asked. Anything else, the empty string included, gets
  // 2025-11-25, which is not the newest in kSupported.
  struct Case {
    const char* asked;
    const char* answered;
  } cases[] = {{"2025-06-18", "2025-06-18"},
               {"2024-11-05", "2024-11-05"},
               {"2026-07-28", "2026-07-28"},
               {"1999-01-01", "2025-11-25"},
               {"", "2025-11-25"}};
  for (const auto& c : cases) {
    Session session;
    Json params = {{"protocolVersion", c.asked}, {"capabilities", Json::object()}, {"clientInfo", {{"name", "t"}}}};
    auto answer = handle_mcp_request(router, Request{Json(1), "initialize", params}, session);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["protocolVersion"], c.answered) << c.asked;
    // The session keeps what was asked, not what was answered: after "1999-01-01" it holds that
    // text although the answer said 2025-11-25.
    EXPECT_EQ(session.requested_version(), std::string(c.asked));
  }
  Session session;
  auto answer = call(router, session, "initialize", R"({"protocolVersion":"2025-11-25"})");
  // The instructions are pasted in unescaped, so this comparison holds only while their text has
  // nothing JSON must escape, such as a quote or a line break.
  EXPECT_EQ(
      json::dump(*answer),
      std::string(R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"halvex",)") +
          R"("version":"26.11.1"},"instructions":")" + std::string(instructions_text()) + R"("})");
}

TEST(McpHandler, MethodTable) {
  const auto router = echo_router();
  Session session;
  // The version matters here: in a session begun with 2026-07-28, ping is refused, as
  // MetaVersionChecks shows.
  ASSERT_TRUE(call(router, session, "initialize", R"({"protocolVersion":"2025-11-25"})"));
  struct Case {
    const char* method;
    const char* result;  // null for method not found
  } cases[] = {
      {"ping", "{}"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"prompts/get", nullptr},
      {"resources/read", nullptr},
      {"logging/setLevel", nullptr},
      {"resources/subscribe", nullptr},
      {"subscriptions/listen", nullptr},
      {"tasks/get", nullptr},
      {"no/such/method", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = call(router, session, c.method);
    // A method that is not found must fail with its bare name as the error text and with no data.
    if (c.result) {
      ASSERT_TRUE(answer) << c.method;
      EXPECT_EQ(json::dump(*answer), c.result) << c.method;
    } else {
      ASSERT_FALSE(answer) << c.method;
      EXPECT_EQ(answer.error().code, kMethodNotFound);
      EXPECT_EQ(answer.error().text, c.method);
      EXPECT_FALSE(answer.error().data.has_value());
    }
  }
}

TEST(McpHandler, ToolsAreListedByNameAndCalledExactly) {
  const auto router = echo_router();
  Session session;
  // A cursor changes nothing: all three tools come back in one answer either way.
  for (const char* params : {"null", R"({"cursor":"abc"})"}) {
    auto list = call(router, session, "tools/list", params);
    ASSERT_TRUE(list);
    EXPECT_EQ(json::dump(*list),
              R"({"tools":[{"name":"alpha","description":"tool alpha","inputSchema":{"type":"object"}},)"
              R"({"name":"mid","description":"tool mid","inputSchema":{"type":"object"}},)"
              R"({"name":"zeta","description":"tool zeta","inputSchema":{"type":"object"}}]})");
  }
  // Left-out arguments reach the handler as an empty object, hence "mid:{}".
  auto ok = call(router, session, "tools/call", R"({"name":"mid"})");
  EXPECT_EQ(json::dump(*ok), R"({"content":[{"type":"text","text":"mid:{}"}],"isError":false})");
  auto tool_error = call(router, session, "tools/call", R"({"name":"mid","arguments":{"fail":1}})");
  EXPECT_EQ(json::dump(*tool_error), R"({"content":[{"type":"text","text":"it failed"}],"isError":true})");
  auto bad = call(router, session, "tools/call", R"({"name":"mid","arguments":{"bad":1}})");
  EXPECT_EQ(bad.error().code, kInvalidParams);
  // Names must match exactly: another case, a trailing blank or an empty name finds no tool, and
  // the error is invalid params, not method not found.
  for (const char* name : {"MID", "mid ", ""}) {
    auto missing = handle_mcp_request(router, Request{Json(1), "tools/call", Json{{"name", name}}}, session);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, kInvalidParams);
    EXPECT_EQ(missing.error().text, "tool not found");
  }
}

TEST(McpHandler, MetaVersionChecks) {
  const auto router = echo_router();
  // This session is never initialised, so the version in each request's _meta decides how that
  // request is judged.
  Session session;
  // An unknown version in _meta is refused with the supported list.
  auto unknown = handle_mcp_request(router, Request{Json(1), "ping", caps_meta("2030-01-01")}, session);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, kUnsupportedProtocolVersion);
  EXPECT_EQ(unknown.error().text, "Unsupported protocol version");
  EXPECT_EQ(json::dump(*unknown.error().data),
            std::string(R"({"requested":"2030-01-01","supported":)") + kSupported + "}");

  // server/discover needs both negotiation members.
  auto discover = call(router, session, "server/discover");
  // With no _meta at all, the error names both members, separated by a comma.
  ASSERT_FALSE(discover);
  EXPECT_EQ(discover.error().code, kInvalidParams);
  EXPECT_EQ(discover.error().text,
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
            "io.modelcontextprotocol/clientCapabilities");
  auto discovered = handle_mcp_request(router, Request{Json(1), "server/discover", caps_meta("2025-11-25")}, session);
  ASSERT_TRUE(discovered);
  EXPECT_EQ((*discovered)["supportedVersions"].dump(), kSupported);

  // A later-protocol ping is not offered; its tools/list carries resultType.
  auto ping = handle_mcp_request(router, Request{Json(1), "ping", caps_meta("2026-07-28")}, session);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().text, "ping");
  auto list = handle_mcp_request(router, Request{Json(1), "tools/list", caps_meta("2026-07-28")}, session);
  EXPECT_EQ((*list)["resultType"], "complete");
  // The version is present and the capabilities are not, so the error names only the missing
  // member.
  Json no_caps = {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}};
  auto partial = handle_mcp_request(router, Request{Json(1), "tools/list", no_caps}, session);
  EXPECT_EQ(partial.error().text,
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities");

  // The version asked for in initialize makes later requests later-protocol too.
  Session later;
  ASSERT_TRUE(call(router, later, "initialize", R"({"protocolVersion":"2026-07-28"})"));
  EXPECT_FALSE(call(router, later, "ping"));
  // Neither this call nor the ping before it carries _meta, so the session's version alone brings
  // resultType into the answer.
  EXPECT_EQ((*call(router, later, "completion/complete"))["resultType"], "complete");
}

TEST(McpHandler, VersionComparison) {
  EXPECT_LT(compare_protocol_versions("2025-11-25", "2026-07-28"), 0);
  EXPECT_EQ(compare_protocol_versions("2026-07-28", "2026-07-28"), 0);
  // The results agree with plain text order: "2027" is greater at its fourth character despite
  // being shorter, while "2026" is a prefix of the full date and so sorts before it.
  EXPECT_GT(compare_protocol_versions("2027", "2026-07-28"), 0);
  EXPECT_LT(compare_protocol_versions("2026", "2026-07-28"), 0);
}

}  // namespace
}  // namespace hx::mcp
