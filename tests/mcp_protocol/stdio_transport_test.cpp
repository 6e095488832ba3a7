/*
 * Runs serve_line_session over lines held in memory and checks its returned status and the lines
 * it wrote. FakeReader hands out its queue and then reports the end of input, which is what makes
 * the call return, so the tests look at FakeWriter's lines only afterwards. A session begins with
 * initialize or with a request that carries its own negotiation members. A ping may come earlier,
 * but another message in first place ends the session with an error.
 */
#include <deque>

#include <gtest/gtest.h>

#include "mcp/protocol/stdio_transport.h"

namespace hx::mcp {
namespace {

class FakeReader : public LineReader {
 public:
  explicit FakeReader(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  std::optional<std::string> next_line() override {
    // nullopt means the end of input. A blank line is an empty string instead, and the session
    // reads on past it.
    if (lines_.empty()) return std::nullopt;
    auto l = lines_.front();
    lines_.pop_front();
    return l;
  }

 private:
  std::deque<std::string> lines_;
};

class FakeWriter : public LineWriter {
 public:
  Status write_line(std::string_view text) override {
    // Fails before storing, so lines holds only what was written successfully.
    if (broken) return fail("Broken pipe");
    lines.emplace_back(text);
    return ok();
  }
  std::vector<std::string> lines;
  bool broken = false;
};

// The handler ignores its arguments, so a refused call in these tests was refused before the tool
// ran.
ToolRouter one_tool() {
  ToolRouter router;
  router.add({"t", "d", std::make_shared<const Ordered>(Ordered{{"type", "object"}})},
             [](const Json&, const RequestContext&) -> ToolOutcome {
               return ToolResult{"ok", false};
             });
  return router;
}

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";

TEST(McpStdio, PingThenInitializeThenEnd) {
  // The ping is answered before initialize, and its string id comes back as a string.
  FakeReader in({R"({"jsonrpc":"2.0","id":"p","method":"ping"})", kInit});
  FakeWriter out;
  ASSERT_TRUE(serve_line_session(one_tool(), in, out));
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_NE(out.lines[1].find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
}

TEST(McpStdio, FramingSkipsBlankBadAndCarriageReturns) {
  // Seven lines in, three answers out. The byte order mark and the carriage return around kInit
  // are tolerated; the blank lines, the plain text and the notification get no answer.
  FakeReader in({"", "\xEF\xBB\xBF" + kInit + "\r", "   ", "plain text",
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"id":7,"method":"x"})",
                 R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t"}})"});
  FakeWriter out;
  ASSERT_TRUE(serve_line_session(one_tool(), in, out));
  ASSERT_EQ(out.lines.size(), 3u);
  // This line is valid JSON with an id but lacks "jsonrpc", so it can be answered with an error,
  // unlike the plain text before it.
  EXPECT_EQ(out.lines[1], R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid request"}})");
  EXPECT_EQ(out.lines[2],
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"ok"}],"isError":false}})");
}

// The envelope may repeat a key; a tool call's arguments may not, at any depth.
TEST(McpStdio, DuplicateKeysInToolArgumentsAreRefused) {
  const std::string refused = R"({"code":-32602,"message":"failed to deserialize parameters: duplicate field `rows`"})";
  const std::string answered = R"("result":{"content":[{"type":"text","text":"ok"}],"isError":false})";
  struct Case {
    std::string params;
    std::string answer;
  };
  // The first three repeat "rows" within one object: at the top, nested, and inside a list
  // element. The last three pass: "arguments" itself given twice, repeats outside the arguments,
  // and "rows" once in each of two separate objects.
  const std::vector<Case> cases = {
      {R"({"name":"t","arguments":{"rows":1,"rows":2}})", refused},
      {R"({"name":"t","arguments":{"skip":0,"inner":{"rows":1,"rows":2}}})", refused},
      {R"({"name":"t","arguments":{"list":[{"rows":1},{"rows":2,"rows":3}]}})", refused},
      {R"({"name":"t","arguments":{"rows":1},"arguments":{"rows":2}})", answered},
      {R"({"name":"t","name":"t","arguments":{"rows":1,"skip":2},"extra":{"rows":1,"rows":2}})", answered},
      {R"({"name":"t","arguments":{"a":{"rows":1},"b":{"rows":2}}})", answered},
  };
  for (const auto& c : cases) {
    FakeReader in({kInit, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)" + c.params + "}"});
    FakeWriter out;
    // A refused call is still a successful session: the error goes out as a line and the status
    // stays good.
    ASSERT_TRUE(serve_line_session(one_tool(), in, out));
    ASSERT_EQ(out.lines.size(), 2u) << c.params;
    EXPECT_NE(out.lines[1].find(c.answer), std::string::npos) << c.params << " -> " << out.lines[1];
  }
}

TEST(McpStdio, SessionBeginningFailures) {
  // Blank or unreadable lines do not begin a session, so input made only of them ends with the
  // same error as no input.
  struct Case {
    std::deque<std::string> lines;
    std::string error;
  } cases[] = {
      {{}, "connection closed: initialize request"},
      {{"", "not json"}, "connection closed: initialize request"},
      {{R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
       "expect initialized request, but received: notification notifications/initialized"},
      {{R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"},
       "expect initialized request, but received: request tools/list (id 3)"},
  };
  for (auto& c : cases) {
    FakeReader in(c.lines);
    FakeWriter out;
    auto status = serve_line_session(one_tool(), in, out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    // The failure is returned to the caller, and nothing is written to the client.
    EXPECT_TRUE(out.lines.empty());
  }
  FakeReader in({kInit});
  FakeWriter out;
  out.broken = true;
  EXPECT_EQ(serve_line_session(one_tool(), in, out).error().text,
            "Send message error Broken pipe, when sending initialize response");
}

TEST(McpStdio, PerRequestNegotiationStartsTheSession) {
  // A bare tools/list in first place fails in the test above. This one carries both the version
  // and the capabilities in _meta, so it begins the session without initialize.
  FakeReader in(
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
  FakeWriter out;
  ASSERT_TRUE(serve_line_session(one_tool(), in, out));
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_NE(out.lines[0].find(R"("resultType":"complete")"), std::string::npos);
  // The session negotiates per request from now on: a ping without _meta is refused.
  EXPECT_NE(out.lines[1].find("request _meta is missing"), std::string::npos) << out.lines[1];
}

}  // namespace
}  // namespace hx::mcp
