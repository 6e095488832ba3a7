// The MCP endpoint over real HTTP: Host and Origin checks, sessions, the
// JSON and event-stream answers, GET streams and DELETE.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <zlib.h>

#include "server_fixture.h"

namespace hx::test {
namespace {

using Endpoint = ServerFixture;

// A request that needs an open session, so its status tells whether the server still knows a
// session id.
constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// Sends an initialize under each Host header. Accepted ones get a session id; refused ones get a
// plain text reason and none.
TEST_F(Endpoint, HostMatrix) {
  const std::string port = std::to_string(handle_->port);
  struct Case {
    std::string host_line;  // curl's header line; "Host:" alone removes the header
    long status;
    std::string body;
  };
  // Loopback names pass in any letter case, and the port is not compared: localhost:1 is accepted
  // although the server listens elsewhere. A port that is no number makes the header malformed,
  // which gives 400 instead of 403. Five rows are accepted, and the session count at the end has
  // to match that number.
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port, 200, ""},
      {"Host: localhost:" + port, 200, ""},
      {"Host: LOCALHOST:" + port, 200, ""},
      {"Host: localhost:1", 200, ""},
      {"Host: [::1]:" + port, 200, ""},
      {"Host: evil.example:" + port, 403, "Forbidden: Host header is not allowed"},
      {"Host: 192.168.1.10", 403, "Forbidden: Host header is not allowed"},
      {"Host:", 400, "Bad Request: missing Host header"},
      {"Host: localhost:abc", 400, "Bad Request: Invalid Host header"},
  };
  for (const auto& c : cases) {
    auto answer = post_mcp(initialize_body(), {c.host_line});
    EXPECT_EQ(answer.status, c.status) << c.host_line;
    if (c.status == 200) {
      EXPECT_TRUE(answer.header("mcp-session-id")) << c.host_line;
    } else {
      EXPECT_EQ(answer.body, c.body) << c.host_line;
      EXPECT_FALSE(answer.header("mcp-session-id")) << c.host_line;
    }
  }
  // A refused request opens no session.
  EXPECT_EQ(sessions_made_.load(), 5);
}

// The empty string stands for a request without an Origin header, which is accepted.
TEST_F(Endpoint, OriginMatrix) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"", 200},
      {"Origin: http://localhost:5173", 200},
      {"Origin: http://127.0.0.1", 200},
      {"Origin: https://evil.example", 403},
      {"Origin: null", 403},
      {"Origin: http://localhost.evil.example", 403},
  };
  for (const auto& [origin, status] : cases) {
    std::vector<std::string> headers;
    if (!origin.empty()) headers.push_back(origin);
    auto answer = post_mcp(initialize_body(), headers);
    EXPECT_EQ(answer.status, status) << origin;
    if (status == 403) { EXPECT_EQ(answer.body, "Forbidden: Origin header is not allowed"); }
    // GET and DELETE are checked the same way, before the session is looked at.
    headers.push_back("Accept: text/event-stream");
    auto get = http({.url = url("/mcp"), .headers = headers});
    // The GET carries no session id, so an accepted origin gets as far as the 400 for the missing
    // session. A 403 therefore shows that the origin was checked first.
    EXPECT_EQ(get.status, status == 403 ? 403 : 400) << origin;
  }
}

// Follows one session from initialize through a notification, a listing and a tool call to its
// deletion. The steps depend on each other, as the id from the first answer is used in those that
// follow.
TEST_F(Endpoint, SessionLifecycle) {
  auto init = post_mcp(initialize_body("2025-06-18"));
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.header("content-type"), "application/json");
  auto session = *init.header("mcp-session-id");
  auto result = json::parse(init.body);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ((*result)["result"]["serverInfo"]["name"], "halvex");

  const std::string with_id = "Mcp-Session-Id: " + session;
  // A notification has no id and gets no JSON-RPC answer, so the server just accepts it with 202.
  EXPECT_EQ(post_mcp(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {with_id}).status, 202);

  auto list = post_mcp(std::string(kToolsList), {with_id, "MCP-Protocol-Version: 2025-06-18"});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ((*json::parse(list.body))["result"]["tools"][0]["name"], "echo");
  // The session id is handed out with the initialize answer and not repeated here.
  EXPECT_FALSE(list.header("mcp-session-id"));

  auto call = post_mcp(
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})", {with_id});
  // The request id is a string this time and has to come back as one. The echo tool returns its
  // arguments as JSON text.
  auto call_json = *json::parse(call.body);
  EXPECT_EQ(call_json["id"], "c");
  EXPECT_EQ(call_json["result"]["content"][0]["text"], R"({"a":1})");

  // Every message after initialize needs a known session.
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  // A missing id is 400 and an unknown one 404. The last row has a valid session, so its refusal
  // comes from the protocol version alone.
  const std::vector<Case> refused = {
      {{}, 400, "Bad Request: Mcp-Session-Id header is required"},
      {{"Mcp-Session-Id: not-a-session"}, 404, "Not Found: Session not found"},
      {{with_id, "MCP-Protocol-Version: 1999-01-01"}, 400, "Bad Request: Unsupported protocol version: 1999-01-01"},
  };
  for (const auto& c : refused) {
    auto answer = post_mcp(std::string(kToolsList), c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // Being a notification does not exempt a message from the session rule.
  EXPECT_EQ(post_mcp(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 400);

  // DELETE ends the session; its id is unknown afterwards.
  EXPECT_EQ(http({.method = "DELETE", .url = url("/mcp"), .headers = {with_id}}).status, 200);
  EXPECT_EQ(post_mcp(std::string(kToolsList), {with_id}).status, 404);
  EXPECT_EQ(http({.method = "DELETE", .url = url("/mcp"), .headers = {with_id}}).status, 404);
}

// Deleting one session must leave the other usable.
TEST_F(Endpoint, TwoSessionsAreIndependent) {
  auto a = open_session();
  auto b = open_session();
  EXPECT_NE(a, b);
  EXPECT_EQ(sessions_made_.load(), 2);
  EXPECT_EQ(http({.method = "DELETE", .url = url("/mcp"), .headers = {"Mcp-Session-Id: " + a}}).status, 200);
  EXPECT_EQ(post_mcp(std::string(kToolsList), {"Mcp-Session-Id: " + b}).status, 200);
}

// Wrong messages and headers inside a valid session, so no refusal here can come from the session
// check.
TEST_F(Endpoint, MalformedMessagesAndContentTypes) {
  auto session = open_session();
  const std::string with_id = "Mcp-Session-Id: " + session;
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string contains;
  };
  // The codes are those of JSON-RPC: -32700 for text that is not JSON, -32600 for an invalid
  // request, which here includes a batch array. When the message can be read but names the wrong
  // version, the answer still carries its id, 7.
  const std::vector<Case> cases = {
      {"{not json", {with_id}, 400, R"("code":-32700)"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {with_id}, 400, R"("code":-32600)"},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", {with_id}, 400, R"("id":7)"},
      {std::string(kToolsList),
       {with_id, "Content-Type: text/plain"},
       415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {std::string(kToolsList), {with_id, "Accept: text/html"}, 406, "Not Acceptable"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = c.headers;
    // The Content-Type row is sent through http() with just its own headers. It is recognised by
    // its second header, so the session id has to stay first in that row.
    auto answer = c.headers.size() > 1 && c.headers[1].starts_with("Content-Type")
                      ? http({.method = "POST", .url = url("/mcp"), .headers = headers, .body = c.body})
                      : post_mcp(c.body, headers);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_NE(answer.body.find(c.contains), std::string::npos) << answer.body;
  }
}

// When the client accepts nothing but event streams, the same JSON answer arrives wrapped as one
// message event.
TEST_F(Endpoint, EventStreamAnswerForAClientThatAcceptsOnlyStreams) {
  auto init = post_mcp(initialize_body(), {"Accept: text/event-stream"});
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.header("content-type"), "text/event-stream");
  ASSERT_TRUE(init.body.starts_with("event: message\ndata: {")) << init.body;
  EXPECT_TRUE(init.body.ends_with("}\n\n"));
  // Skips the six characters of the data prefix. The next line drops the two newlines that end the
  // event, leaving the bare JSON.
  auto data = init.body.substr(init.body.find("data: ") + 6);
  auto parsed = json::parse(data.substr(0, data.size() - 2));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["result"]["serverInfo"]["name"], "halvex");
}

TEST_F(Endpoint, PathsBelowMcpReachTheEndpoint) {
  // Anything below /mcp/ and any query reach the same endpoint, and each initialize opens a
  // session there.
  for (std::string_view path : {"/mcp/", "/mcp/deeper/path", "/mcp?x=1"}) {
    auto answer = post_mcp(initialize_body(), {}, path);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_TRUE(answer.header("mcp-session-id")) << path;
  }
  // A method the endpoint does not serve is answered 405, without a look at the session.
  EXPECT_EQ(http({.method = "PUT", .url = url("/mcp"), .body = "{}"}).status, 405);
}

class EventStreams : public ServerFixture {
 protected:
  // Keep-alives every 50 ms show up within a short test, and three slots are few enough to fill.
  void SetUp() override { start({.keep_alive = std::chrono::milliseconds(50), .max_event_streams = 3}); }

  // Bounded wait until the server holds `n` open streams.
  void wait_for_streams(std::size_t n) const {
    // Readers connect on their own threads, so a stream may open some time after its thread
    // starts. 500 waits of 10 ms give it about five seconds.
    for (int i = 0; i < 500 && handle_->open_event_streams() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(handle_->open_event_streams(), n);
  }
};

// Holds one stream open while a second is refused, then ends the session and looks at what the
// first one received.
TEST_F(EventStreams, KeepAliveCommentsUntilTheSessionEnds) {
  auto session = open_session();
  const std::string with_id = "Mcp-Session-Id: " + session;
  HttpAnswer stream;
  // http() returns when the stream ends, so it needs its own thread. The result is read after
  // join, when the thread no longer writes to it.
  std::thread reader([&] {
    stream = http({.url = url("/mcp"), .headers = {with_id, "Accept: text/event-stream"}, .timeout_ms = 20000});
  });
  wait_for_streams(1);
  // The short timeout keeps the test from hanging if this second stream were accepted by mistake.
  auto second = http({.url = url("/mcp"), .headers = {with_id, "Accept: text/event-stream"}, .timeout_ms = 2000});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "Conflict: Only one event stream is allowed per session");
  // Four keep-alive periods, so at least one comment should have been sent before the session
  // ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Deleting the session ends its stream, which lets the reader return long before its 20 second
  // timeout.
  EXPECT_EQ(http({.method = "DELETE", .url = url("/mcp"), .headers = {with_id}}).status, 200);
  reader.join();
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  EXPECT_TRUE(stream.body.starts_with("retry: 3000\n\n")) << stream.body;
  EXPECT_NE(stream.body.find(": keep-alive\n\n"), std::string::npos) << stream.body;

  // A GET that does not accept event streams is refused. It uses a new session, so the rule of one
  // stream per session cannot be the cause.
  EXPECT_EQ(
      http({.url = url("/mcp"), .headers = {"Mcp-Session-Id: " + open_session(), "Accept: application/json"}}).status,
      406);
}

// Open streams must not use up the threads that answer POSTs. Three streams fill the bound set in
// SetUp, and requests are then sent alongside them.
TEST_F(EventStreams, OpenStreamsDoNotStarvePosts) {
  std::vector<std::string> sessions;
  std::vector<std::thread> readers;
  // Sized before the threads start, because each one writes to its own element and the vector must
  // not move under them.
  std::vector<HttpAnswer> streams(3);
  // The sessions are opened before any thread starts, since the threads read this vector by
  // reference.
  for (int i = 0; i < 3; ++i) sessions.push_back(open_session());
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value; by reference, a thread could see it after the loop has moved
    // on.
    readers.emplace_back([&, i] {
      streams[i] = http({.url = url("/mcp"),
                         .headers = {"Mcp-Session-Id: " + sessions[i], "Accept: text/event-stream"},
                         .timeout_ms = 20000});
    });
  }
  wait_for_streams(3);
  // With every stream slot taken, a fourth stream is refused and POSTs go on.
  auto extra = open_session();
  auto refused = http(
      {.url = url("/mcp"), .headers = {"Mcp-Session-Id: " + extra, "Accept: text/event-stream"}, .timeout_ms = 2000});
  EXPECT_EQ(refused.status, 503);
  for (int i = 0; i < 20; ++i) {
    // Goes round the three sessions whose streams are open, so a session serves POSTs while its
    // own stream is held.
    auto answer = post_mcp(std::string(kToolsList), {"Mcp-Session-Id: " + sessions[i % 3]});
    EXPECT_EQ(answer.status, 200);
  }
  handle_->shutdown();  // ends every session, so every stream ends
  for (auto& t : readers) t.join();
  for (const auto& s : streams) EXPECT_EQ(s.status, 200);
}

}  // namespace
}  // namespace hx::test

namespace hx::test {
namespace {

// Room for two sessions, so opening a third forces one out.
class SessionBound : public ServerFixture {
 protected:
  void SetUp() override { start({.max_sessions = 2}); }
};

// The server makes room by ending an old session instead of refusing the new one. Without the POST
// on the first, that one would be the oldest and would go; with it, the second goes and answers
// 404.
TEST_F(SessionBound, TheLeastRecentlyUsedSessionEndsBeyondTheBound) {
  auto first = open_session();
  auto second = open_session();
  // Using the first makes the second the least recently used one.
  EXPECT_EQ(post_mcp(std::string(kToolsList), {"Mcp-Session-Id: " + first}).status, 200);
  auto third = open_session();
  EXPECT_EQ(post_mcp(std::string(kToolsList), {"Mcp-Session-Id: " + second}).status, 404);
  EXPECT_EQ(post_mcp(std::string(kToolsList), {"Mcp-Session-Id: " + first}).status, 200);
  EXPECT_EQ(post_mcp(std::string(kToolsList), {"Mcp-Session-Id: " + third}).status, 200);
}

TEST_F(Endpoint, BodiesBeyondTheBoundAreRefused) {
  auto session = open_session();
  // The padding alone is as long as the bound, so the JSON around it takes the body past it.
  std::string big = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"x":")" +
                    std::string(mcp::kMaxRequestBody, 'x') + "\"}}}";
  auto answer = post_mcp(big, {"Mcp-Session-Id: " + session});
  EXPECT_EQ(answer.status, 413);
  // The server goes on serving.
  EXPECT_EQ(post_mcp(std::string(kToolsList), {"Mcp-Session-Id: " + session}).status, 200);
}

// Compresses in a single call, for request bodies sent with Content-Encoding: gzip.
std::string gzip(const std::string& text) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest possible result, so one deflate call with Z_FINISH has enough
  // room to reach the end. It is asked after deflateInit2 because it depends on the chosen
  // settings.
  std::string out(deflateBound(&z, text.size()), '\0');
  // The cast is needed because next_in may be declared non-const; deflate does not change its
  // input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the upper bound down to the bytes written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Bodies without a length and bodies that inflate are bounded as they are
// read, on the endpoint and on the notice route; small ones still pass.
TEST_F(Endpoint, ChunkedAndCompressedBodiesAreBoundedWhileRead) {
  // A valid initialize with 12 MiB of spaces in it. If it got past the bound it would open a
  // session, so a session count of 0 confirms the refusal. Spaces compress very well, so the gzip
  // form is small on the wire and breaks the limit only as it inflates.
  const std::string padded_init = R"({"pad":")" + std::string(12 * 1024 * 1024, ' ') + R"(","jsonrpc":"2.0","id":1,)" +
                                  R"("method":"initialize","params":{"protocolVersion":"2025-06-18",)" +
                                  R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  // 80 KiB of padding, above the 64 KiB that the notice route allows but far below the endpoint's
  // 4 MiB.
  const std::string notice = R"({"reason":"mcp","pad":")" + std::string(80 * 1024, 'x') + "\"}";
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
    int sessions;
  };
  const std::vector<Case> cases = {
      {"12 MiB chunked", "/mcp", padded_init, {"Transfer-Encoding: chunked"}, 413, 0},
      {"gzip inflating past 4 MiB", "/mcp", gzip(padded_init), {"Content-Encoding: gzip"}, 413, 0},
      {"gzip chunked", "/mcp", gzip(padded_init), {"Content-Encoding: gzip", "Transfer-Encoding: chunked"}, 413, 0},
      {"small chunked", "/mcp", initialize_body(), {"Transfer-Encoding: chunked"}, 200, 1},
      {"small gzip", "/mcp", gzip(initialize_body()), {"Content-Encoding: gzip"}, 200, 1},
      {"notice gzip past 64 KiB",
       std::string(mcp::kExportsChangedPath),
       gzip(notice),
       {"Content-Encoding: gzip"},
       413,
       0},
      {"notice chunked past 64 KiB",
       std::string(mcp::kExportsChangedPath),
       notice,
       {"Transfer-Encoding: chunked"},
       413,
       0},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the count belongs to this request alone.
    sessions_made_ = 0;
    auto answer = post_mcp(c.body, c.headers, c.path);
    EXPECT_EQ(answer.status, c.status) << c.name << " " << answer.error;
    EXPECT_EQ(sessions_made_.load(), c.sessions) << c.name;
  }
  // None of the refused notices may have been passed on.
  EXPECT_TRUE(notices().empty());
  // The server goes on serving.
  EXPECT_FALSE(open_session().empty());
}

// A body past the bound is answered 413 and the connection closed after the
// answer: the client reads the answer and the end of the connection while it
// still holds most of its body, and the server does not wait for the rest.
TEST_F(Endpoint, ARefusedBodyClosesTheConnectionAfterTheAnswer) {
  // One chunk in HTTP framing: the size in hex, here 40000 for 262144 bytes, then the data, each
  // followed by CRLF. The closing chunk of size zero is not sent, so the body stays unfinished.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 256 * 1024, std::string(256 * 1024, 'x'));
  struct Case {
    std::string name;
    std::string path;
    std::string head;    // after the request line and Host
    std::size_t chunks;  // 256 KiB chunks sent after the head, of a body never finished
  };
  // 18 chunks make 4.5 MiB, past the endpoint's 4 MiB, and one chunk of 256 KiB is past the notice
  // route's 64 KiB. In the last row the declared length alone breaks the bound: 256 MiB are
  // announced and little more than 256 KiB sent.
  const std::vector<Case> cases = {
      {"chunked past 4 MiB", "/mcp", "Transfer-Encoding: chunked\r\n", 18},
      {"notice chunked past 64 KiB", std::string(mcp::kExportsChangedPath), "Transfer-Encoding: chunked\r\n", 1},
      {"a declared 256 MiB", "/mcp", fmt::format("Content-Length: {}\r\n", 256u << 20), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses a bare socket, so that the test itself decides how much of the body is sent and can see
    // the connection end.
    const int fd = raw_connect(handle_->port);
    ASSERT_GE(fd, 0);
    std::string out = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\n{}\r\n",
        c.path, handle_->port, c.head);
    for (std::size_t i = 0; i < c.chunks; ++i) out += chunk;
    const RawAnswer got = raw_exchange(fd, out);
    ::close(fd);
    const std::string& answer = got.bytes;
    const bool ended = got.ended;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
    // The search starts at 1 to pass over the status line at the very start. A second match would
    // mean that leftover body bytes had been taken for another request.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
    EXPECT_TRUE(ended) << "the connection stayed open";
  }
  EXPECT_FALSE(open_session().empty());
}

// The answer has HTTP status 200 because the message itself was valid; the refusal is a JSON-RPC
// error with -32602, the code for invalid parameters, and names the repeated key.
TEST_F(Endpoint, DuplicateKeysInToolArgumentsAreRefused) {
  auto session = open_session();
  auto dup = post_mcp(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"rows":1,"rows":2}}})",
      {"Mcp-Session-Id: " + session});
  EXPECT_EQ(dup.status, 200);
  EXPECT_EQ(
      dup.body,
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"failed to deserialize parameters: duplicate field `rows`"}})");
  // The envelope itself may repeat a key.
  auto envelope = post_mcp(
      R"({"jsonrpc":"2.0","id":5,"id":5,"method":"tools/call","params":{"name":"echo","arguments":{"rows":1}}})",
      {"Mcp-Session-Id: " + session});
  EXPECT_NE(envelope.body.find(R"("isError":false)"), std::string::npos) << envelope.body;
}

// Answers are sent as they are, whatever encodings the client offers.
TEST_F(Endpoint, AnswersAreNeverCompressed) {
  auto session = open_session();
  for (const std::string offer : {"gzip", "br", "gzip, deflate, br"}) {
    // The offer is sent as a plain header and libcurl is not asked to decode anything, so a
    // compressed answer would reach the test as it is and the search for the tool name would fail.
    auto answer = post_mcp(std::string(kToolsList), {"Mcp-Session-Id: " + session, "Accept-Encoding: " + offer});
    EXPECT_EQ(answer.status, 200) << offer;
    EXPECT_FALSE(answer.header("content-encoding")) << offer;
    EXPECT_NE(answer.body.find("\"echo\""), std::string::npos) << offer;
  }
}

}  // namespace
}  // namespace hx::test
