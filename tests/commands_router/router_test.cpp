/*
 * Tests the routing of commands: name lookup, argument decoding, raw and still unread bodies, the
 * thread a handler runs on, and how a reply gets back. Most tests use small tables of probe
 * commands in place of the program's own. The helpers keyed and raw build an Invocation around an
 * Outcome; route_command passes it to a handler, and the reply travels through the Responder into
 * the Outcome's promise, where get waits for it. An Outcome must outlive its call, because the
 * responder points back to it.
 */
#include "commands/router.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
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

// Collects the one reply of a call.
struct Outcome {
  std::promise<Reply> promise;
  // Members are initialized in declared order, so the promise has to stay above the future that is
  // taken from it.
  std::future<Reply> future = promise.get_future();

  Responder responder() {
    // Captures this, so the Outcome must stay where it is until the answer arrives. A second
    // delivery would make set_value throw, since a promise can be set once.
    return Responder([this](Reply r) { promise.set_value(std::move(r)); });
  }
  // The reply, waiting at most a few seconds for an async command.
  Reply get() {
    // The limit turns a lost answer into a failed check instead of a test run that hangs. Call get
    // once per Outcome: future.get() leaves the future without a state to wait on.
    if (future.wait_for(5s) != std::future_status::ready) return fail("<no answer>");
    return future.get();
  }
  // Looks without waiting. Straight after route_command it tells whether the command answered
  // inside the call.
  bool ready() { return future.wait_for(0s) == std::future_status::ready; }
};

Invocation keyed(std::string command, json::Json args, Outcome& out) {
  Invocation inv;
  inv.command = std::move(command);
  inv.body = std::move(args);
  inv.responder = out.responder();
  return inv;
}

Invocation raw(std::string command, RawBody body, Outcome& out) {
  Invocation inv;
  inv.command = std::move(command);
  inv.body = std::move(body);
  inv.responder = out.responder();
  return inv;
}

using hx::test::error_of;

// A table of probe commands that read one argument of each kind the router
// passes on, in declared order.
CommandTable probe_table(std::vector<std::string>* ran = nullptr) {
  CommandTable table;
  // The lambda keeps the bare pointer, so the vector must live as long as the table is used.
  table.add_sync("probe", [ran](const Call& call) -> Reply {
    // HX_TRY returns from the handler at the first error. The order of these reads therefore
    // decides which argument is reported, and the push into ran is reached only when all five have
    // decoded.
    auto name = HX_TRY(call.args().req<std::string>("name"));
    auto start = HX_TRY(call.args().req<double>("start"));
    auto flag = HX_TRY(call.args().opt<bool>("flag"));
    auto note = HX_TRY(call.args().opt<std::string>("note"));
    auto contents = HX_TRY(call.args().req<std::vector<std::uint8_t>>("contents"));
    if (ran) ran->push_back(name);
    return json::Json{{"name", name},
                      {"start", start},
                      {"flag", flag ? json::Json(*flag) : json::Json()},
                      {"note", note ? json::Json(*note) : json::Json()},
                      {"size", contents.size()}};
  });
  table.add_sync("needs_jobs", [](const Call& call) -> Reply {
    // The id is read before the state, and StateThatIsNotManagedIsNamed relies on that order.
    auto id = HX_TRY(call.args().req<std::string>("id"));
    auto jobs = HX_TRY(call.jobs());
    return json::Json(id);
  });
  table.add_sync("raw_probe", [](const Call& call) -> Reply {
    // raw() gives null when the call carries JSON arguments, so it has to be checked before use.
    const RawBody* body = call.raw();
    if (!body) return fail("Expected a raw binary request body.");
    const std::string* name = body->header("x-trovel-file-name");
    return json::Json{{"bytes", body->bytes}, {"name", name ? json::Json(*name) : json::Json()}};
  });
  table.add_sync("bytes_probe", [](const Call&) -> Reply { return Answer::bytes({0, 1, 2, 255}); });
  table.add_sync("fails", [](const Call&) -> Reply { return fail("the handler's own text"); });
  return table;
}

TEST(RouteCommand, MatchesNamesExactly) {
  const CommandTable table = command_table();
  const Context context;
  struct Case {
    std::string name;
    bool known;
  };
  // Near misses of one real name: other case, extra spaces, a prefix, a longer name and an empty
  // one. The last is the 12 letters plus a NUL, 13 bytes in all; a comparison that stops at the
  // NUL would wrongly accept it.
  const std::vector<Case> cases = {
      {"get_app_name", true},
      {"Get_app_name", false},
      {"GET_APP_NAME", false},
      {"get_app_name ", false},
      {" get_app_name", false},
      {"get_app", false},
      {"get_app_name_", false},
      {"", false},
      {std::string("get_app_name\0", 13), false},
  };
  for (const auto& c : cases) {
    Outcome out;
    EXPECT_EQ(route_command(table, context, keyed(c.name, json::Json::object(), out)), c.known) << c.name;
    // An unknown name is released unanswered: the caller answers it.
    EXPECT_EQ(out.ready(), c.known) << c.name;
  }
  // The name is put in as received: its own trailing space is why two spaces stand before "not".
  EXPECT_EQ(command_not_found("get_app_name "), "Command get_app_name  not found");
}

TEST(RouteCommand, ArgumentErrorsStopTheHandler) {
  std::vector<std::string> ran;
  const CommandTable table = probe_table(&ran);
  const Context context;
  const json::Json good = {{"name", "a"}, {"start", 1.5}, {"contents", {1, 2}}};
  struct Case {
    json::Json args;
    std::string error;
  };
  // Both helpers change a copy of the good arguments, so a row made with them differs in one key
  // and its error can come from that key alone.
  auto with = [&](std::string key, json::Json value) {
    json::Json a = good;
    a[key] = std::move(value);
    return a;
  };
  auto without = [&](std::string key) {
    json::Json a = good;
    a.erase(key);
    return a;
  };
  // Values are not converted: the string "1.5" is refused for a number and 5 for a string. For
  // contents, the message names the element that does not fit, here 256 after a valid 1.
  const std::vector<Case> cases = {
      {without("name"), "invalid args `name` for command `probe`: command probe missing required key name"},
      {without("start"), "invalid args `start` for command `probe`: command probe missing required key start"},
      {with("name", 5), "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
      {with("start", "1.5"), "invalid args `start` for command `probe`: invalid type: string \"1.5\", expected f64"},
      {with("flag", "yes"),
       "invalid args `flag` for command `probe`: invalid type: string \"yes\", expected a boolean"},
      {with("contents", {1, 256}),
       "invalid args `contents` for command `probe`: invalid value: integer `256`, expected u8"},
      {with("contents", {-1}), "invalid args `contents` for command `probe`: invalid value: integer `-1`, expected u8"},
      // The first failing argument is the one reported.
      {json::Json::object(), "invalid args `name` for command `probe`: command probe missing required key name"},
      // Keys are matched as written, without case folding.
      {json::Json{{"Name", "a"}, {"start", 1.5}, {"contents", json::Json::array()}},
       "invalid args `name` for command `probe`: command probe missing required key name"},
  };
  for (const auto& c : cases) {
    Outcome out;
    // True means that the command exists and has been dealt with, not that it succeeded. Refused
    // arguments come back through the reply.
    ASSERT_TRUE(route_command(table, context, keyed("probe", c.args, out)));
    ASSERT_TRUE(out.ready());
    EXPECT_EQ(error_of(out.get()), c.error) << c.args.dump();
  }
  // No row got as far as the push in the probe handler, so none of them ran past its argument
  // reads.
  EXPECT_TRUE(ran.empty());

  // Optional values read null and a missing key alike; the handler runs.
  Outcome out;
  ASSERT_TRUE(route_command(table, context, keyed("probe", with("note", nullptr), out)));
  auto reply = out.get();
  ASSERT_TRUE(reply) << reply.error().text;
  // The flag was left out and the note was sent as null, and both read as null. The size of 2
  // comes from the contents {1, 2}.
  EXPECT_EQ(reply->json(),
            (json::Json{{"name", "a"}, {"start", 1.5}, {"flag", nullptr}, {"note", nullptr}, {"size", 2}}));
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
}

TEST(RouteCommand, RawBodiesGoWholeToTheirHandler) {
  const CommandTable table = probe_table();
  const Context context;
  auto body = [] {
    return RawBody(hx::ByteBuffer{0, 9, 255}, {{"x-trovel-file-name", "clip.mp4"}, {"x-trovel-project-id", "p1"}});
  };

  Outcome taken;
  ASSERT_TRUE(route_command(table, context, raw("raw_probe", body(), taken)));
  auto reply = taken.get();
  ASSERT_TRUE(reply) << reply.error().text;
  // The bytes 0 and 255 must arrive unchanged, and the header is found by name among the two that
  // were sent.
  EXPECT_EQ(reply->json(), (json::Json{{"bytes", {0, 9, 255}}, {"name", "clip.mp4"}}));

  // A keyed command given a raw body: its first key is refused.
  Outcome refused;
  ASSERT_TRUE(route_command(table, context, raw("probe", body(), refused)));
  // A raw body has no keys, so the error names the first key the handler asks for.
  EXPECT_EQ(error_of(refused.get()),
            "invalid args `name` for command `probe`: command probe expected a value for key name but the IPC call "
            "used a bytes payload");
}

// A body still unread is read once, just before its handler: for a blocking
// command on the pool thread that runs the handler (the thread that writes a
// chunk out is the one that read it in), for sync and async commands in the
// routing call, on the caller's thread; a command that streams its body
// reads it itself, piece by piece, on the pool thread. A reader that fails
// answers our error and the handler does not run (a streaming handler
// passes it on); a call that is not handled drops the body unread. Every
// reader is let go by the time the call is answered.
TEST(RouteCommand, PendingBodiesAreReadOnceJustBeforeTheirHandler) {
  // Atomic because handlers on the pool thread write these while the test thread resets and reads
  // them.
  std::atomic<int> handled{0};
  std::atomic<std::thread::id> handler_thread{};
  // Expects the body to be in memory already: it touches only bytes and has no reading step.
  const ReplyHandler echo = [&](const Call& call) -> Reply {
    ++handled;
    handler_thread = std::this_thread::get_id();
    return json::Json(call.raw()->bytes);
  };
  const ReplyHandler echo_streamed = [&](const Call& call) -> Reply {
    ++handled;
    handler_thread = std::this_thread::get_id();
    // For a streamed command the router must not fill the buffer; the data is still waiting in
    // pending.
    EXPECT_TRUE(call.raw()->bytes.empty());
    std::vector<std::uint8_t> bytes;
    std::uint8_t piece[3];
    for (;;) {
      // The source hands out at most 2 bytes a read, so the 5 bytes come as 2, 2, 1 and then 0,
      // which marks the end. A read error leaves through HX_TRY and becomes the reply.
      auto n = HX_TRY(call.raw()->pending.read_some(piece));
      if (n == 0) return json::Json(bytes);
      bytes.insert(bytes.end(), piece, piece + n);
    }
  };
  CommandTable table;
  table.add_blocking("blocking", echo);
  table.add_blocking_streamed("streamed", echo_streamed);
  table.add_sync("sync", echo);
  table.add_async("async", [&](const Call& call, Responder responder) -> Status {
    responder.answer(echo(call));
    return ok();
  });

  enum class ReadOn { handler_thread, caller_thread, nowhere };
  struct Case {
    std::string command;
    std::string reason;  // the reader's failure, or empty
    ReadOn read_on;
  };
  const Case cases[] = {
      {"blocking", "", ReadOn::handler_thread},
      {"streamed", "", ReadOn::handler_thread},
      {"streamed", "the stream broke", ReadOn::handler_thread},
      {"sync", "", ReadOn::caller_thread},
      {"async", "", ReadOn::caller_thread},
      {"blocking", "the stream broke", ReadOn::handler_thread},
      {"sync", "the stream broke", ReadOn::caller_thread},
      {"async", "the stream broke", ReadOn::caller_thread},
      {"no_such_command", "", ReadOn::nowhere},
  };
  const std::thread::id caller = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.reason.empty() ? "" : ", failing"));
    // The handlers share these two across the rows, so both are reset before each call.
    handled = 0;
    handler_thread = std::thread::id{};
    // The body made from this reader points back to it, so the reader must outlive the call,
    // including the part that runs on the pool.
    hx::test::PendingReader reader;
    Outcome out;
    Invocation inv =
        raw(c.command, RawBody(reader.body({7, 0, 255, 9, 4}, c.reason), {{"x-trovel-position", "0"}}), out);
    const bool known = route_command(table, Context{}, std::move(inv));
    // The call is not handled, so nothing may read the body, yet its source must already be let go
    // when route_command returns.
    if (c.read_on == ReadOn::nowhere) {
      EXPECT_FALSE(known);
      EXPECT_EQ(reader.runs, 0);
      EXPECT_TRUE(reader.released);
      continue;
    }
    ASSERT_TRUE(known);
    auto reply = out.get();
    // Counts whole passes: reading the body again would give 2. A failing read counts as one pass
    // too.
    EXPECT_EQ(reader.runs, 1);
    // Checked as soon as the reply is here, so the source has to be released before the answer is
    // sent. Releasing it afterwards would make this check a race.
    EXPECT_TRUE(reader.released);
    if (c.reason.empty()) {
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(reply->json(), json::Json::array({7, 0, 255, 9, 4}));
      EXPECT_EQ(handled, 1);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text, "Could not read the request body: " + c.reason);
      EXPECT_TRUE(reply.error().is(ErrorKind::io));
      // The streaming handler is entered first and meets the error in its own read. The others
      // need the whole body beforehand, so for them the count stays 0.
      EXPECT_EQ(handled, c.command == "streamed" ? 1 : 0);
    }
    EXPECT_TRUE(reader.one_thread);
    if (c.read_on == ReadOn::caller_thread) {
      EXPECT_EQ(reader.thread.load(), caller);
    } else {
      EXPECT_NE(reader.thread.load(), caller);
      // Compared only when the read succeeds: after a failed read the blocking handler has not run
      // and its thread id is still the empty one.
      if (c.reason.empty()) { EXPECT_EQ(reader.thread.load(), handler_thread.load()); }
    }
  }
}

// A streamed chunk's buffer goes back to the shared chunk buffers once its
// call is done, and the next chunk is read into the same pages.
TEST(RouteCommand, ChunkBodiesAreReusedAfterTheirCall) {
  // The body's buffer is back for reuse by the time the answer arrives, so
  // a caller streaming chunk after chunk gets the same pages every time;
  // for a blocking command that means released on the pool thread before
  // the answer is sent.
  const ReplyHandler size_of_body = [](const Call& call) -> Reply {
    // Replies with the size alone, so no part of the answer keeps hold of the body's buffer.
    return json::Json(call.raw() ? call.raw()->bytes.size() : 0);
  };
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "sync");
    CommandTable table;
    if (blocking)
      table.add_blocking("chunk", size_of_body);
    else
      table.add_sync("chunk", size_of_body);
    // The pool is shared by the whole process. Emptying it first makes the count of kept buffers
    // below depend on this test alone.
    ChunkBuffers::shared().clear();
    // 8 << 20 is 8388608 bytes, and the reply has to give the same number.
    hx::ByteBuffer chunk = ChunkBuffers::shared().take(8 << 20);
    // Kept only to compare addresses. The buffer itself is moved into the call, so it must not be
    // read through this pointer.
    const std::uint8_t* pages = chunk.data();

    for (int call = 0; call < 3; ++call) {
      Outcome answered;
      ASSERT_TRUE(route_command(table, Context{}, raw("chunk", RawBody(std::move(chunk)), answered)));
      auto reply = answered.get();
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(reply->json(), json::Json(8 << 20));
      // The count must be 1 at the moment the answer is seen. If a blocking command answered first
      // and released the buffer later, this could still find 0.
      EXPECT_EQ(ChunkBuffers::shared().kept_count(), 1u);
      // Takes the buffer back out for the next round, which also gives the moved-from variable a
      // value again.
      chunk = ChunkBuffers::shared().take(8 << 20);
      EXPECT_EQ(chunk.data(), pages);
    }
    ChunkBuffers::shared().clear();
  }
}

TEST(RouteCommand, AnswersBytesAndHandlerErrorsUnchanged) {
  const CommandTable table = probe_table();
  const Context context;
  Outcome bytes;
  ASSERT_TRUE(route_command(table, context, keyed("bytes_probe", json::Json::object(), bytes)));
  auto reply = bytes.get();
  // Both halves matter: the reply must have succeeded, and it must be raw bytes, not a JSON array
  // of numbers.
  ASSERT_TRUE(reply && reply->is_bytes());
  EXPECT_EQ(reply->data(), (Bytes{0, 1, 2, 255}));

  Outcome failed;
  ASSERT_TRUE(route_command(table, context, keyed("fails", json::Json::object(), failed)));
  EXPECT_EQ(error_of(failed.get()), "the handler's own text");
}

TEST(RouteCommand, StateThatIsNotManagedIsNamed) {
  const CommandTable table = probe_table();
  Outcome out;
  // An empty Context has no job registry. The id is valid, so the missing state is the first thing
  // that can fail.
  ASSERT_TRUE(route_command(table, Context{}, keyed("needs_jobs", {{"id", "x"}}, out)));
  EXPECT_EQ(error_of(out.get()), "state `jobs` is not managed for command `needs_jobs`");

  // Arguments are read in order: a missing key before the state is reported first.
  Outcome missing;
  ASSERT_TRUE(route_command(table, Context{}, keyed("needs_jobs", json::Json::object(), missing)));
  EXPECT_EQ(error_of(missing.get()),
            "invalid args `id` for command `needs_jobs`: command needs_jobs missing required key id");

  Context managed;
  managed.jobs = std::make_shared<video::NativeJobRegistry>();
  Outcome fine;
  ASSERT_TRUE(route_command(table, managed, keyed("needs_jobs", {{"id", "x"}}, fine)));
  auto reply = fine.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json(), "x");
}

TEST(RouteCommand, AsyncCommandsAnswerAfterHandled) {
  std::promise<void> release;
  // A shared future can be copied into the answering thread, which then does not depend on this
  // function's locals to wait.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::thread::id> handler_thread{};
  CommandTable table;
  table.add_async("slow", [released, &handler_thread](const Call& call, Responder responder) -> Status {
    handler_thread = std::this_thread::get_id();
    auto text = HX_TRY(call.args().req<std::string>("text"));
    // Answers later from another thread.
    std::thread([released, responder, text] {
      // Holds the answer back until the test opens the gate. The captures are copies because the
      // handler has returned by the time this runs.
      released.wait();
      responder.ok(json::Json(text + "!"));
    }).detach();
    // Reports only that the handler has started its work. The reply is still to come, through the
    // copy of the responder held by the thread.
    return ok();
  });
  table.add_blocking("blocking", [](const Call& call) -> Reply {
    auto n = HX_TRY(call.args().req<double>("n"));
    return json::Json(n * 2);
  });

  Outcome slow;
  ASSERT_TRUE(route_command(table, Context{}, keyed("slow", {{"text", "done"}}, slow)));
  // The gate is still closed, so this does not depend on timing: route_command must have returned
  // without waiting for the answer.
  EXPECT_FALSE(slow.ready());
  release.set_value();
  auto reply = slow.get();
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->json(), "done!");
  // An async handler must not run on the thread that routes the call, or a slow one would hold up
  // the caller.
  EXPECT_NE(handler_thread.load(), std::this_thread::get_id());

  // A missing argument of an async command is still answered, by its task.
  Outcome missing;
  // Here the handler returns an error status and does not touch its responder, so the router has
  // to turn that status into the reply.
  ASSERT_TRUE(route_command(table, Context{}, keyed("slow", json::Json::object(), missing)));
  EXPECT_EQ(error_of(missing.get()), "invalid args `text` for command `slow`: command slow missing required key text");

  Outcome doubled;
  // The whole number 21 is accepted where a double is read, and comes back doubled as 42.0.
  ASSERT_TRUE(route_command(table, Context{}, keyed("blocking", {{"n", 21}}, doubled)));
  auto twice = doubled.get();
  ASSERT_TRUE(twice) << twice.error().text;
  EXPECT_EQ(twice->json(), 42.0);
  Outcome raw_refused;
  // Even an empty raw body counts as a bytes payload and is not treated as a call without
  // arguments.
  ASSERT_TRUE(route_command(table, Context{}, raw("blocking", RawBody{}, raw_refused)));
  EXPECT_EQ(error_of(raw_refused.get()),
            "invalid args `n` for command `blocking`: command blocking expected a value for key n but the IPC call "
            "used a bytes payload");
}

TEST(Responder, AnswersOnce) {
  int delivered = 0;
  Responder r([&](Reply) { ++delivered; });
  // Copies share one answered state. The copy answers first, so the later error through r is
  // refused with false and delivered stays at 1.
  Responder copy = r;
  EXPECT_TRUE(copy.ok(1));
  EXPECT_FALSE(r.error("late"));
  EXPECT_TRUE(r.answered());
  EXPECT_EQ(delivered, 1);
}

TEST(Router, StatesRegisteredLaterReachCommands) {
  Router router(probe_table());
  Outcome before;
  ASSERT_TRUE(router.route(keyed("needs_jobs", {{"id", "x"}}, before)));
  EXPECT_EQ(error_of(before.get()), "state `jobs` is not managed for command `needs_jobs`");
  // Added after the router has already served a call. The same command now succeeds, so the state
  // is looked up for each call and not fixed when the router is made.
  router.manage(std::make_shared<video::NativeJobRegistry>());
  Outcome after;
  ASSERT_TRUE(router.route(keyed("needs_jobs", {{"id", "x"}}, after)));
  EXPECT_TRUE(after.get());
  Outcome unknown;
  // As with route_command, an unknown name gives false and the caller is left to answer it.
  EXPECT_FALSE(router.route(keyed("nope", json::Json::object(), unknown)));
}

}  // namespace
}  // namespace hx::commands

namespace hx::commands {
namespace {

using hx::test::error_of;

// An exception must become an error reply carrying its what() text, for all three kinds of
// command. Letting it escape would leave the caller waiting, and on a pool thread it would end the
// whole process.
TEST(RouteCommand, ThrowingHandlersStillAnswer) {
  CommandTable table;
  table.add_sync("sync_throws", [](const Call&) -> Reply { throw std::runtime_error("sync boom"); });
  // The handler's own responder is dropped as the exception unwinds, so the answer has to come
  // from the router.
  table.add_async("async_throws", [](const Call&, Responder) -> Status { throw std::runtime_error("async boom"); });
  table.add_blocking("blocking_throws", [](const Call&) -> Reply { throw std::runtime_error("blocking boom"); });
  const std::pair<const char*, const char*> cases[] = {
      {"sync_throws", "sync boom"}, {"async_throws", "async boom"}, {"blocking_throws", "blocking boom"}};
  for (auto [name, text] : cases) {
    Outcome out;
    ASSERT_TRUE(route_command(table, Context{}, keyed(name, json::Json::object(), out)));
    // The blocking row may answer from another thread, so get waits for it; the text must arrive
    // with nothing added.
    EXPECT_EQ(error_of(out.get()), text) << name;
  }
}

}  // namespace
}  // namespace hx::commands
