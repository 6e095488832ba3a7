// The page's conditional record write against a real database file, with an
// agent's clip patch (the MCP tools' own code, on a second pool of the same
// file, as halvex-mcp holds it) placed between the page's read and its write,
// and inside the write's transaction.

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_command_fixture.h"
#include "mcp/ai_clips.h"

namespace hx::commands {
namespace {

using test_support::parse;

constexpr const char* kProject = "p1";
constexpr const char* kAiKey = "p1:ai";

// Runs `action` once, when a statement that starts with `prefix` begins on a
// connection of the traced pool.
struct Interleave {
  std::string prefix;
  std::function<void()> action;
  bool fired = false;
};

int on_trace(unsigned type, void* context, void*, void* x) {
  auto* hook = static_cast<Interleave*>(context);
  const char* sql = static_cast<const char*>(x);
  if (type == SQLITE_TRACE_STMT && sql && hook->action && !hook->fired &&
      std::string_view(sql).starts_with(hook->prefix)) {
    hook->fired = true;
    hook->action();
  }
  return 0;
}

// The page's side: a router over a pool whose statements the test can hook.
class RecordSwap : public ::testing::Test {
 protected:
  RecordSwap() : router_(command_table()) {
    storage::PoolOptions traced;
    traced.on_connect = [this](sqlite3* raw) { sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, on_trace, &hook_); };
    auto opened = storage::open_database(dir_ / "trovel.sqlite3", traced);
    if (!opened) {
      ADD_FAILURE() << opened.error().text;
      std::abort();
    }
    db_ = std::make_shared<storage::Database>(std::move(*opened));
    router_.manage(db_);
    // The agent's program, which gives up at once on a locked file (its
    // retry after our write stands for its busy timeout).
    storage::PoolOptions impatient;
    impatient.busy_timeout = std::chrono::milliseconds(0);
    auto agent = storage::Database::open(dir_ / "trovel.sqlite3", impatient);
    if (!agent) {
      ADD_FAILURE() << agent.error().text;
      std::abort();
    }
    agent_ = std::make_shared<storage::Database>(std::move(*agent));

    EXPECT_EQ(
        text("local_project_put", {{"ownerId", "w"}, {"project", parse(R"({"id":"p1","name":"Talk"})")}}).substr(0, 1),
        "{");
    json::Json words = json::Json::array();
    for (int i = 0; i < 6; ++i) words.push_back({{"text", "w" + std::to_string(i)}, {"start", i}, {"end", i + 0.5}});
    put("trovel-range-words", kProject, words);
  }

  std::string text(const std::string& command, json::Json args) {
    Invocation inv;
    inv.command = command;
    inv.body = std::move(args);
    auto r = hx::test::route_and_wait(router_, std::move(inv));
    if (!r) return "<error> " + r.error().text;
    return r->text();
  }
  void put(const char* ns, const char* key, json::Json payload) {
    ASSERT_EQ(text("local_record_put", {{"namespace", ns}, {"key", key}, {"projectId", kProject}, {"payload", payload}})
                  .substr(0, 7),
              payload.dump().substr(0, 7));
  }
  json::Json ai_record() {
    return parse(text("local_record_get", {{"namespace", "trovel-clips"}, {"key", kAiKey}}).c_str());
  }
  json::Json swap(const json::Json& expected, const json::Json& payload) {
    return parse(text("local_record_put_if_unchanged", {{"namespace", "trovel-clips"},
                                                        {"key", kAiKey},
                                                        {"projectId", kProject},
                                                        {"expected", expected},
                                                        {"payload", payload}})
                     .c_str());
  }
  // The agent appends one clip over words `from`..`to`, as patch_ai_clips does.
  Result<std::vector<mcp::ClipPayload>> agent_appends(std::uint64_t from, std::uint64_t to) {
    mcp::McpAiClipInput clip;
    clip.label = "agent";
    clip.segments.push_back({from, to});
    return mcp::patch_ai_clips_record(*agent_, kProject, {clip}, mcp::McpAiClipsPatchMode::Append);
  }
  // The labels of a stored clip list, in order.
  static std::string labels(const json::Json& list) {
    std::string out;
    for (const auto& c : list) out += (out.empty() ? "" : ",") + c.value("label", std::string("-"));
    return out;
  }
  // The user's delete of the clip labelled `label`, applied to `list`.
  static json::Json without(const json::Json& list, const std::string& label) {
    json::Json out = json::Json::array();
    for (const auto& c : list)
      if (c.value("label", std::string()) != label) out.push_back(c);
    return out;
  }

  hx::test::FakeHome home_;
  hx::test::TempDir dir_;
  Interleave hook_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<storage::Database> agent_;

 private:
  Router router_;
};

const json::Json kTwo = parse(
    R"([{"index":0,"startSec":0,"endSec":1.5,"label":"a","segments":[{"orderIndex":0,"startSec":0,"endSec":1.5,"wordStartIdx":0,"wordEndIdx":1}]},)"
    R"({"index":1,"startSec":2,"endSec":3.5,"label":"b","segments":[{"orderIndex":0,"startSec":2,"endSec":3.5,"wordStartIdx":2,"wordEndIdx":3}]}])");

TEST_F(RecordSwap, WritesOnlyOverTheExpectedPayload) {
  struct Case {
    const char* name;
    json::Json expected;
    json::Json payload;
    const char* answer;
    const char* stored;
  };
  const Case cases[] = {
      {"a missing record is expected as null", nullptr, parse("[1]"), R"({"current":[1],"written":true})", "[1]"},
      {"a stale expectation changes nothing", parse("[]"), parse("[2]"), R"({"current":[1],"written":false})", "[1]"},
      {"null does not match a present record", nullptr, parse("[2]"), R"({"current":[1],"written":false})", "[1]"},
      {"equal by value, whatever the key order or number form", parse("[1.0]"), parse(R"({"b":1,"a":2})"),
       R"({"current":{"a":2,"b":1},"written":true})", R"({"a":2,"b":1})"},
      {"objects compare by members", parse(R"({"a":2,"b":1})"), nullptr, R"({"current":null,"written":true})", "null"},
      {"a stored null is expected as null", nullptr, parse("[3]"), R"({"current":[3],"written":true})", "[3]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text("local_record_put_if_unchanged", {{"namespace", "ns"},
                                                     {"key", "k"},
                                                     {"projectId", kProject},
                                                     {"expected", c.expected},
                                                     {"payload", c.payload}}),
              c.answer)
        << c.name;
    EXPECT_EQ(text("local_record_get", {{"namespace", "ns"}, {"key", "k"}}), c.stored) << c.name;
  }
  EXPECT_EQ(text("local_record_put_if_unchanged", {{"namespace", "ns"}, {"key", "k"}, {"payload", 1}}),
            "<error> invalid args `expected` for command `local_record_put_if_unchanged`: command "
            "local_record_put_if_unchanged missing required key expected");
}

// The page read the list, the agent appended, then the page writes its
// delete: the write is refused with the agent's list, and the delete applied
// to that list keeps the agent's clip.
TEST_F(RecordSwap, AnAgentAppendBetweenThePagesReadAndWriteIsKept) {
  put("trovel-clips", kAiKey, kTwo);
  const json::Json read = ai_record();
  ASSERT_EQ(labels(read), "a,b");

  auto appended = agent_appends(4, 5);
  ASSERT_TRUE(appended) << appended.error().text;
  ASSERT_EQ(appended->size(), 3u);

  auto first = swap(read, without(read, "a"));
  EXPECT_EQ(first["written"], false);
  EXPECT_EQ(labels(first["current"]), "a,b,agent");
  EXPECT_EQ(labels(ai_record()), "a,b,agent");

  auto second = swap(first["current"], without(first["current"], "a"));
  EXPECT_EQ(second["written"], true);
  EXPECT_EQ(labels(ai_record()), "b,agent");
  // The agent's clip as the agent wrote it.
  EXPECT_EQ(ai_record()[1]["segments"][0]["wordStartIdx"], 4);
  EXPECT_EQ(ai_record()[1]["index"], 2);
}

// The agent's patch tried while the page's write is between its read and its
// store: the page holds the write lock from the start of its transaction, so
// the agent cannot commit there; its retry comes after and appends to the
// page's list.
TEST_F(RecordSwap, AnAgentPatchCannotCommitInsideThePagesWrite) {
  put("trovel-clips", kAiKey, kTwo);
  const json::Json read = ai_record();
  bool first_try_committed = true;
  hook_ = Interleave{"INSERT INTO local_records", [&] { first_try_committed = agent_appends(4, 5).has_value(); }};
  auto answer = swap(read, without(read, "a"));
  EXPECT_TRUE(hook_.fired);
  EXPECT_FALSE(first_try_committed);
  EXPECT_EQ(answer["written"], true);
  auto retried = agent_appends(4, 5);
  ASSERT_TRUE(retried) << retried.error().text;
  EXPECT_EQ(labels(ai_record()), "b,agent");
}

}  // namespace
}  // namespace hx::commands
