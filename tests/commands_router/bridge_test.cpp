/*
 * Feeds the bridge hand-built wire requests and checks the status, headers and body it answers
 * with. The requests go through a real router holding the program's commands plus a few added for
 * the tests, so address decoding, body parsing, routing and error text are exercised together.
 * Refusals by origin, view or method are checked too, as is whether an unread body gets read. The
 * last test runs the generated event script in Node instead of comparing its text.
 */
#include "commands/bridge.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/table.h"
#include "pending_reader.h"
#include "support/test_support.h"
#include "video/jobs/registry.h"

namespace hx::commands {
namespace {

using namespace std::chrono_literals;

// The bridges here are built with this origin, post() sends it, and the answers must name it as
// the allowed one.
constexpr std::string_view kOrigin = "app://localhost";

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Adds test commands to the program's own table: echo returns a JSON value, raw_echo reports the
// size and one header of a raw body, bytes answers with binary data, and later is registered as
// blocking, so that path is covered besides the sync one.
std::shared_ptr<Router> test_router() {
  CommandTable table = command_table();
  table.add_sync("echo", [](const Call& call) -> Reply { return call.args().req<json::Json>("value"); });
  table.add_sync("raw_echo", [](const Call& call) -> Reply {
    const RawBody* body = call.raw();
    if (!body) return fail("Expected a raw binary request body.");
    const std::string* id = body->header("x-trovel-project-id");
    return json::Json{{"project", id ? *id : ""}, {"size", body->bytes.size()}};
  });
  table.add_sync("bytes", [](const Call&) -> Reply { return Answer::bytes({'a', 0, 'b'}); });
  table.add_blocking(
      "later", [](const Call& call) -> Reply { return json::Json(HX_TRY(call.args().req<std::string>("text"))); });
  auto router = std::make_shared<Router>(std::move(table));
  router->manage(std::make_shared<video::NativeJobRegistry>());
  return router;
}

// Origin has to stay the first header: other tests replace headers[0] or erase the first entry to
// change or drop it.
WireRequest post(std::string uri, std::string content_type, std::string body) {
  WireRequest r;
  r.method = "POST";
  r.uri = std::move(uri);
  r.headers = {{"Origin", std::string(kOrigin)}, {"Content-Type", std::move(content_type)}};
  r.body = hx::ByteBuffer(body.begin(), body.end());
  r.from_main_view = true;
  return r;
}

// Turns the callback into a return value. The callback may run on another thread, as for a
// blocking command, so the promise carries the response across. The counter is raised before
// set_value, which makes the new count visible here once get() returns; a second answer would make
// set_value throw.
WireResponse call(const Bridge& bridge, WireRequest request) {
  std::promise<WireResponse> promise;
  auto future = promise.get_future();
  int calls = 0;
  bridge.handle(std::move(request), [&](WireResponse r) {
    ++calls;
    promise.set_value(std::move(r));
  });
  EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
  auto response = future.get();
  EXPECT_EQ(calls, 1);
  return response;
}

TEST(Bridge, CarriesCallsAndAnswers) {
  Bridge bridge(test_router(), std::string(kOrigin));
  struct Case {
    WireRequest request;
    int status;
    std::string type;
    std::string body;
  };
  const std::string json = "application/json";
  // Object keys come back sorted, so b before a in the request is a before b in the answer. The
  // binary answer is built with an explicit length, since a plain literal would end at its zero
  // byte. In the address cases %5F decodes to an underscore and %20 to a space, which is why that
  // error shows two spaces before "not found", while %zz is not valid hex and gives 400 instead of
  // 404.
  Case cases[] = {
      {post("ipc://localhost/echo", json, R"({"value":{"b":[1,2],"a":"x"}})"), 200, json, R"({"a":"x","b":[1,2]})"},
      {post("http://ipc.localhost/echo", "application/json; charset=utf-8", R"({"value":null})"), 200, json, "null"},
      {post("ipc://localhost/get_app_name", json, "{}"), 200, json, "\"Halvex\""},
      {post("ipc://localhost/get_app_version", json, "{}"), 200, json, "\"26.11.1\""},
      {post("ipc://localhost/bytes", json, "{}"), 200, "application/octet-stream", std::string("a\0b", 3)},
      {post("ipc://localhost/echo", json, "{}"), 400, json,
       R"("invalid args `value` for command `echo`: command echo missing required key value")"},
      {post("ipc://localhost/echo", json, R"({"value":1,"value":2})"), 400, json,
       R"("invalid JSON body for command echo: duplicate field `value`")"},
      {post("ipc://localhost/echo", "application/octet-stream", "xyz"), 400, json,
       R"("invalid args `value` for command `echo`: command echo expected a value for key value but the IPC call used a bytes payload")"},
      // Names are decoded from the path and matched exactly.
      {post("ipc://localhost/get%5Fapp%5Fname", json, "{}"), 200, json, "\"Halvex\""},
      {post("ipc://localhost/get_app_name%20", json, "{}"), 404, json, R"("Command get_app_name  not found")"},
      {post("ipc://localhost/Get_app_name", json, "{}"), 404, json, R"("Command Get_app_name not found")"},
      {post("ipc://localhost/get_app%zzname", json, "{}"), 400, json,
       R"("Invalid command address: ipc://localhost/get_app%zzname")"},
      {post("ipc://localhost/later", json, R"({"text":"from the pool"})"), 200, json, "\"from the pool\""},
  };
  for (auto& c : cases) {
    // Copied first because the request is moved into the call, and the failure messages still need
    // the address.
    const std::string uri = c.request.uri;
    auto response = call(bridge, std::move(c.request));
    EXPECT_EQ(response.status, c.status) << uri;
    ASSERT_NE(response.header("content-type"), nullptr) << uri;
    EXPECT_EQ(*response.header("content-type"), c.type) << uri;
    EXPECT_EQ(text_of(response.body), c.body) << uri;
    // Expected on error answers as well: without this header a browser would hide the error text
    // from the page's script.
    ASSERT_NE(response.header("access-control-allow-origin"), nullptr);
    EXPECT_EQ(*response.header("access-control-allow-origin"), kOrigin);
  }
}

TEST(Bridge, RawBodiesKeepTheirHeaders) {
  Bridge bridge(test_router(), std::string(kOrigin));
  // A body of zero bytes shows that the size comes from the length and not from a terminator. The
  // header is sent in mixed case and looked up in lower case, so the lookup has to ignore case.
  auto request = post("ipc://localhost/raw_echo", "application/octet-stream", std::string(1000, '\0'));
  request.headers.emplace_back("X-Trovel-Project-Id", "p-1");
  auto response = call(bridge, std::move(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(text_of(response.body), R"({"project":"p-1","size":1000})");
}

// A JSON call that carries the raw-body headers reaches the writes with
// them: the headers are read first, and the body is then refused for not
// being raw bytes.
TEST(Bridge, AJsonCallKeepsItsHeadersForTheRawWrites) {
  Bridge bridge(test_router(), std::string(kOrigin));
  for (const char* command :
       {"write_trovel_project_data_raw", "write_trovel_project_data_bytes_at", "write_trovel_export_file_bytes_at"}) {
    SCOPED_TRACE(command);
    auto request = post(std::string("ipc://localhost/") + command, "application/json", "{}");
    request.headers.emplace_back("X-Trovel-Project-Id", "p-1");
    request.headers.emplace_back("X-Trovel-File-Name", "a.bin");
    request.headers.emplace_back("X-Trovel-Position", "0");
    auto response = call(bridge, std::move(request));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(text_of(response.body), R"("Expected a raw binary request body.")");
  }
}

// A body handed over unread: a JSON one is read by the bridge, on the
// caller's thread; a raw one goes to the router unread (its sync handler
// here reads it in the call); a call refused before routing, or not found,
// drops it unread.
TEST(Bridge, ReadsPendingBodiesOnlyForCallsItRoutes) {
  Bridge bridge(test_router(), std::string(kOrigin));
  const std::string json = "application/json", raw = "application/octet-stream";
  struct Case {
    std::string name;
    WireRequest request;
    std::string body;
    std::string reason;  // the reader's failure, or empty
    int status;
    std::string answer;
    bool read;
  };
  auto from = [](WireRequest r, std::string origin) {
    r.headers[0].second = std::move(origin);
    return r;
  };
  auto get = [](WireRequest r) {
    r.method = "GET";
    return r;
  };
  // JSON and raw calls must report a failed read with the same text, the reader's own reason
  // following the prefix, although the read happens at different points.
  const std::string unreadable = R"("Could not read the request body: the stream broke")";
  Case cases[] = {
      {"json", post("ipc://localhost/echo", json, ""), R"({"value":5})", "", 200, "5", true},
      {"raw", post("ipc://localhost/raw_echo", raw, ""), "abc", "", 200, R"({"project":"","size":3})", true},
      {"json, failing", post("ipc://localhost/echo", json, ""), "", "the stream broke", 400, unreadable, true},
      {"raw, failing", post("ipc://localhost/raw_echo", raw, ""), "", "the stream broke", 400, unreadable, true},
      {"other origin", from(post("ipc://localhost/raw_echo", raw, ""), "https://example.com"), "abc", "", 403,
       R"("Command calls are accepted only from the program's own page")", false},
      {"GET", get(post("ipc://localhost/raw_echo", raw, "")), "abc", "", 405, R"("Command calls use POST, not GET")",
       false},
      {"bad address", post("ipc://localhost/raw%zz", raw, ""), "abc", "", 400,
       R"("Invalid command address: ipc://localhost/raw%zz")", false},
      {"unknown", post("ipc://localhost/no_such_command", raw, ""), "abc", "", 404,
       R"("Command no_such_command not found")", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, so the run count starts afresh and belongs to this request
    // alone.
    hx::test::PendingReader reader;
    c.request.pending_body = reader.body(hx::ByteBuffer(c.body.begin(), c.body.end()), c.reason);
    auto response = call(bridge, std::move(c.request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(text_of(response.body), c.answer);
    EXPECT_EQ(reader.runs, c.read ? 1 : 0);
    // Must hold for refused calls too: a body that is never read still has to be let go by the
    // time the answer is in.
    EXPECT_TRUE(reader.released);
    // Checked only when a read took place, as otherwise no reading thread was recorded by this
    // call.
    if (c.read) { EXPECT_EQ(reader.thread.load(), std::this_thread::get_id()); }
  }
}

TEST(Bridge, RefusesCallsFromAnywhereElse) {
  Bridge bridge(test_router(), std::string(kOrigin));
  // Each of these would otherwise cancel a job: the router must not run.
  auto router_probe = [&](WireRequest request) {
    auto response = call(bridge, std::move(request));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(text_of(response.body), R"("Command calls are accepted only from the program's own page")");
  };
  // Valid in method, address, type and body, so the one thing each case changes is what brings the
  // 403. It is built anew each time because the request is moved away.
  auto base = [] {
    return post("ipc://localhost/frontend_ready", "application/json", R"({"sessionId":"frontend-x"})");
  };
  auto other_view = base();
  other_view.from_main_view = false;
  router_probe(std::move(other_view));
  auto other_origin = base();
  other_origin.headers[0].second = "https://example.com";
  router_probe(std::move(other_origin));
  auto no_origin = base();
  no_origin.headers.erase(no_origin.headers.begin());
  router_probe(std::move(no_origin));
  auto null_origin = base();
  // Browsers send the literal text "null" for an opaque origin, which is a different case from the
  // absent header above.
  null_origin.headers[0].second = "null";
  router_probe(std::move(null_origin));
}

TEST(Bridge, AnswersPreflights) {
  Bridge bridge(test_router(), std::string(kOrigin));
  WireRequest preflight;
  // A browser asks this before a cross-origin POST with a JSON body or custom headers. The
  // wildcard for headers lets the X-Trovel ones through without listing them, and 204 means there
  // is no body.
  preflight.method = "OPTIONS";
  preflight.uri = "ipc://localhost/write_trovel_project_data_raw";
  auto response = call(bridge, std::move(preflight));
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(*response.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(*response.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(*response.header("Access-Control-Allow-Headers"), "*");
}

// The event script delivers its event to a listener in a real JavaScript engine.
TEST(Bridge, EventScriptReachesThePage) {
  // The quote and the backslash would end or alter a string in the script if they were not
  // escaped.
  const json::Json payload = {{"projectId", "p'1"}, {"exportId", "e\\1"}, {"reason", "upsert"}};
  const std::string script = event_script("trovel-exports-changed", payload);
  hx::test::TempDir dir;
  // The script runs twice. The first time no listener is set, and it must not throw, or the exit
  // code would not be 0; the second time the listener stores the event, which is printed as JSON.
  // Comparing parsed values makes key order irrelevant.
  hx::test::write_file(dir / "run.js", "const window = {};\n" + script +
                                           ";\nlet got;\nwindow.__HALVEX_HOST_EVENT__ = (e) => { got = e; };\n" +
                                           script + ";\nprocess.stdout.write(JSON.stringify(got));\n");
  auto run = hx::test::run_command({"node", (dir / "run.js").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto got = json::parse(run.output);
  ASSERT_TRUE(got) << run.output;
  EXPECT_EQ(*got, (json::Json{{"event", "trovel-exports-changed"}, {"payload", payload}}));
}

}  // namespace
}  // namespace hx::commands
