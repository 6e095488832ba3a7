/*
 * Tests the commands a page uses to announce its session, cancel a native job and write startup
 * log lines. Session and job state lives in a NativeJobRegistry held by the Context, so a test
 * that needs it passes the same Context to successive calls. The order of calls matters: a session
 * is made active with frontend_ready before a job is registered under it. LogCapture collects the
 * log lines that the tests compare by their endings.
 */
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "support/log_capture.h"
#include "video/jobs/registry.h"

namespace hx::commands {
namespace {

using hx::test::LogCapture;

// Runs one sync command of the program's table and returns its reply.
Reply run(const Context& context, std::string command, json::Json args) {
  static const CommandTable table = command_table();
  std::optional<Reply> got;
  Invocation inv;
  inv.command = std::move(command);
  inv.body = std::move(args);
  // The reply lands in a local of this function, so this helper suits only commands that answer
  // before route_command returns.
  inv.responder = Responder([&](Reply r) { got = std::move(r); });
  EXPECT_TRUE(route_command(table, context, std::move(inv)));
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : fail("<no answer>");
}

// Each call makes a new registry, so no active session or job carries over from one test to
// another.
Context with_jobs() {
  Context c;
  c.jobs = std::make_shared<video::NativeJobRegistry>();
  return c;
}

TEST(FrontendReady, SwitchesTheActiveSession) {
  LogCapture log;
  Context context = with_jobs();
  auto& jobs = *context.jobs;

  ASSERT_TRUE(run(context, "frontend_ready", {{"sessionId", "frontend-a"}}));
  // The handle stays tied to the registered job: a cancellation caused by a later command shows up
  // in it.
  auto a = *jobs.register_job("frontend-a", "analysis-1");
  // The same page again cancels nothing.
  ASSERT_TRUE(run(context, "frontend_ready", {{"sessionId", "frontend-a"}}));
  EXPECT_FALSE(a.is_cancelled());

  auto reply = run(context, "frontend_ready", {{"sessionId", "frontend-b"}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->json().is_null());
  // Activating frontend-b cancels the job that was registered under frontend-a, without a separate
  // cancel call.
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_EQ(jobs.active_session(), "frontend-b");
  ASSERT_FALSE(log.lines().empty());
  // Only the end of the line is compared, which leaves whatever the logger puts before the module
  // name open.
  EXPECT_TRUE(log.lines().back().ends_with(
      "[app_lib::commands::frontend][INFO] frontend_ready received; session_id=frontend-b"))
      << log.lines().back();
}

TEST(FrontendReady, RefusesBadIdentifiers) {
  LogCapture log;
  Context context = with_jobs();
  ASSERT_TRUE(run(context, "frontend_ready", {{"sessionId", "frontend-a"}}));
  // One id for each kind of refusal: 161 characters long, empty, holding a space, and holding a
  // letter outside ASCII.
  for (const std::string& id :
       {std::string(161, 'f'), std::string(), std::string("front end"), std::string("fröntend")}) {
    auto reply = run(context, "frontend_ready", {{"sessionId", id}});
    ASSERT_FALSE(reply) << id;
    EXPECT_EQ(reply.error().text, "Invalid frontend session id");
    // A refused id must leave the earlier session active, otherwise a bad call could cancel the
    // jobs of a working page.
    EXPECT_EQ(context.jobs->active_session(), "frontend-a");
    // Refused identifiers are logged too.
    EXPECT_TRUE(log.lines().back().ends_with("frontend_ready received; session_id=" + id));
  }
  EXPECT_EQ(
      run(context, "frontend_ready", json::Json::object()).error().text,
      "invalid args `sessionId` for command `frontend_ready`: command frontend_ready missing required key sessionId");
  // The argument is valid here, so the call gets past decoding and fails on the registry that the
  // empty Context lacks.
  EXPECT_EQ(run(Context{}, "frontend_ready", {{"sessionId", "frontend-a"}}).error().text,
            "state `jobs` is not managed for command `frontend_ready`");
}

TEST(CancelNativeJob, AnswersWhetherItCancelled) {
  Context context = with_jobs();
  ASSERT_TRUE(run(context, "frontend_ready", {{"sessionId", "frontend-a"}}));
  auto flag = *context.jobs->register_job("frontend-a", "whisper-1");
  struct Case {
    std::string session, job;
    bool answer;
  };
  // The rows run in order against one registry: wrong session, unknown job, a match, then the same
  // match again. The last row expects true as well, so the answer means that the job was found,
  // not that this call was the first to cancel it.
  for (const auto& c : std::vector<Case>{{"frontend-b", "whisper-1", false},
                                         {"frontend-a", "whisper-2", false},
                                         {"frontend-a", "whisper-1", true},
                                         {"frontend-a", "whisper-1", true}}) {
    auto reply = run(context, "cancel_trovel_native_job", {{"sessionId", c.session}, {"jobId", c.job}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->json(), c.answer) << c.session << " " << c.job;
    // The job id is right in this row but the session is not, and the job must go on running.
    if (c.session == "frontend-b") { EXPECT_FALSE(flag.is_cancelled()); }
  }
  EXPECT_TRUE(flag.is_cancelled());
}

TEST(FrontendStartupLog, WritesAtTheNamedLevel) {
  struct Case {
    json::Json args;
    std::string tail;
  };
  // Level names are matched exactly, so "Warn" falls back to INFO. Null details count as absent,
  // but an empty string counts as present and still adds the colon and space, giving "ready: ".
  const std::vector<Case> cases = {
      {{{"level", "error"}, {"message", "boot failed"}, {"details", "stack"}}, "[ERROR] boot failed: stack"},
      {{{"level", "warn"}, {"message", "slow"}}, "[WARN] slow"},
      {{{"level", "Warn"}, {"message", "slow"}, {"details", nullptr}}, "[INFO] slow"},
      {{{"level", "info"}, {"message", "ready"}, {"details", ""}}, "[INFO] ready: "},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the count of one line below free of lines from earlier
    // rows.
    LogCapture log;
    auto reply = run(Context{}, "frontend_startup_log", c.args);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_TRUE(reply->json().is_null());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].ends_with("[app_lib::commands::frontend]" + c.tail)) << log.lines()[0];
  }
}

}  // namespace
}  // namespace hx::commands
