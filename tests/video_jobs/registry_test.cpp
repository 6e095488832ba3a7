/*
 * Exercises the native job registry and the messages a job sends to the page, from the identifier
 * rule through session changes to the finished script text. The registry tests take one registry
 * through activation, registration, cancellation and finishing, and watch the cancel flag that
 * registration hands out. The message tests build a context over a recording view, dispatch
 * through it and read the envelopes back from the scripts the view collected. Copies of a context
 * share one sequence counter, so the order of dispatches decides the expected numbers. The last
 * test needs a node executable it can start.
 */
#include "video/jobs/registry.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_view.h"

#include "support/test_support.h"

namespace hx::video {
namespace {

using test::RecordingView;

// Reverses the script's literal so the envelope can be read back.
json::Json envelope_of(const std::string& script) {
  // A script is a fixed head, the JSON text as a single-quoted JavaScript literal, and a fixed
  // tail. Cutting head and tail by length leaves only the literal.
  const std::string head = "window.__HALVEX_NATIVE_JOB_DISPATCH__?.(JSON.parse('";
  const std::string tail = "'))";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with(tail)) << script;
  std::string literal = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::string text;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    // Drops a backslash and keeps the character after it, so an escaped backslash or quote comes
    // back as itself. A literal-level escape for a line break would come back as the letter n, so
    // this reader only fits literals whose escapes stand for the very next character.
    if (literal[i] == '\\') ++i;
    text += literal[i];
  }
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  // A failed parse gives a default Json, so the caller's comparisons fail instead of an empty
  // result being dereferenced.
  return parsed ? *parsed : json::Json();
}

TEST(NativeJobIdentifiers, FollowTheRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit is tested on both sides: 160 letters pass, 161 do not. The explicit length 5
  // in the last case keeps the NUL and the x behind it; without it the string would end after
  // "job" and the case would no longer contain a forbidden character.
  const std::vector<Case> cases = {
      {"frontend-4f9d2a6e-1c3b-4a5d-8e7f-0a1b2c3d4e5f", true},
      {"analysis_job-7", true},
      {"A", true},
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
      {"", false},
      {"job.1", false},
      {"job 1", false},
      {"job/1", false},
      {"job\\1", false},
      {"jöb", false},
      {std::string("job\0x", 5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_native_job_identifier(c.id), c.valid) << c.id;
    // A new registry for each case, so a job registered by an earlier case cannot cause a refusal
    // here.
    NativeJobRegistry registry;
    registry.activate_frontend_session("frontend-a");
    auto as_job = registry.register_job("frontend-a", c.id);
    EXPECT_EQ(as_job.has_value(), c.valid) << c.id;
    if (!c.valid) { EXPECT_EQ(as_job.error().text, "Invalid native job identifier"); }
    // The malformed session was never activated either, so this also fixes the order of the
    // checks: the identifier error wins over the inactive-session error.
    auto as_session = registry.register_job(c.id, "job-1");
    if (!c.valid) { EXPECT_EQ(as_session.error().text, "Invalid native job identifier") << c.id; }
  }
}

TEST(NativeJobRegistry, RegistersOnlyForTheActiveSession) {
  NativeJobRegistry registry;
  // With no session activated yet, even well-formed identifiers are refused.
  EXPECT_EQ(registry.register_job("frontend-a", "job-1").error().text, "Frontend session is no longer active");
  EXPECT_FALSE(registry.active_session());

  registry.activate_frontend_session("frontend-a");
  auto flag = registry.register_job("frontend-a", "job-1");
  ASSERT_TRUE(flag);
  EXPECT_FALSE(flag->is_cancelled());
  EXPECT_EQ(registry.register_job("frontend-a", "job-1").error().text, "Native job id is already active");
  EXPECT_EQ(registry.register_job("frontend-b", "job-2").error().text, "Frontend session is no longer active");

  // Finishing with another session leaves the entry; with its own it goes, and
  // the identifier registers again.
  registry.finish_job("frontend-b", "job-1");
  EXPECT_TRUE(registry.contains("job-1"));
  registry.finish_job("frontend-a", "job-1");
  EXPECT_FALSE(registry.contains("job-1"));
  EXPECT_TRUE(registry.register_job("frontend-a", "job-1"));

  // A replaced session can no longer start jobs.
  registry.activate_frontend_session("frontend-b");
  EXPECT_EQ(registry.register_job("frontend-a", "job-3").error().text, "Frontend session is no longer active");
  EXPECT_TRUE(registry.register_job("frontend-b", "job-3"));
}

TEST(NativeJobRegistry, ActivationCancelsJobsOfEveryOtherSession) {
  NativeJobRegistry registry;
  registry.activate_frontend_session("frontend-a");
  // The flag is a handle on state shared with the registry entry: a1 is a local object, yet it
  // reports the cancellation caused by activating frontend-b below.
  auto a1 = *registry.register_job("frontend-a", "job-a1");
  registry.activate_frontend_session("frontend-b");
  auto b1 = *registry.register_job("frontend-b", "job-b1");
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_FALSE(b1.is_cancelled());

  // The same session again changes nothing.
  registry.activate_frontend_session("frontend-b");
  EXPECT_FALSE(b1.is_cancelled());
  EXPECT_EQ(registry.active_session(), "frontend-b");

  registry.activate_frontend_session("frontend-c");
  EXPECT_TRUE(b1.is_cancelled());
  // Cancelled entries stay until their jobs finish.
  EXPECT_TRUE(registry.contains("job-a1"));
  EXPECT_TRUE(registry.contains("job-b1"));
  // Finishing compares the session with the entry's own, not with the active one, which is
  // frontend-c by now. Otherwise the entries of cancelled jobs could not be removed by the jobs
  // that own them.
  registry.finish_job("frontend-a", "job-a1");
  registry.finish_job("frontend-b", "job-b1");
  EXPECT_FALSE(registry.contains("job-a1"));
  EXPECT_FALSE(registry.contains("job-b1"));
}

TEST(NativeJobRegistry, CancelNeedsTheJobsOwnSession) {
  NativeJobRegistry registry;
  registry.activate_frontend_session("frontend-a");
  auto flag = *registry.register_job("frontend-a", "job-1");

  // A foreign session and an unknown job both give false, and the foreign call must leave the flag
  // untouched.
  EXPECT_FALSE(registry.cancel_job("frontend-b", "job-1"));
  EXPECT_FALSE(flag.is_cancelled());
  EXPECT_FALSE(registry.cancel_job("frontend-a", "job-unknown"));
  EXPECT_TRUE(registry.cancel_job("frontend-a", "job-1"));
  EXPECT_TRUE(flag.is_cancelled());
  // A second cancel still gives true: the result says that the entry was found under this session,
  // not that its state changed. Once the job has finished, the same call gives false.
  EXPECT_TRUE(registry.cancel_job("frontend-a", "job-1"));
  registry.finish_job("frontend-a", "job-1");
  EXPECT_FALSE(registry.cancel_job("frontend-a", "job-1"));
}

TEST(NativeJobMessages, ShareOneSequenceAndStopWhenCancelled) {
  auto view = std::make_shared<RecordingView>();
  NativeJobCancelFlag flag;
  auto context = new_native_job_context(view, "frontend-a", "analysis-1", flag);
  // Sending in turn through the original and the copy must still number the messages without
  // repeats, which fails if each copy counts for itself.
  auto clone = context;

  ASSERT_TRUE(dispatch_native_job_message(context, {NativeJobMessageKind::Progress, {{"done", 1}}}, false));
  ASSERT_TRUE(dispatch_native_job_message(clone, {NativeJobMessageKind::Result, {{"b", 2}, {"a", 1}}}, false));
  flag.cancel();
  // The progress refused after cancellation takes no number and produces no script. The error that
  // follows therefore carries sequence 2, and the total is four scripts.
  EXPECT_EQ(dispatch_native_job_message(context, {NativeJobMessageKind::Progress, {{"done", 2}}}, false).error().text,
            "Native job was cancelled");
  // Both error forms still go out after the flag is set, unlike progress.
  ASSERT_TRUE(dispatch_native_job_error(context, "decode_failed", "cannot open", true));
  ASSERT_TRUE(dispatch_native_job_error_value(clone, "Prepare audio failed"));

  ASSERT_EQ(view->scripts.size(), 4u);
  // The envelope keeps its own key order; payload keys come in ascending order.
  EXPECT_EQ(view->scripts[1],
            "window.__HALVEX_NATIVE_JOB_DISPATCH__?.(JSON.parse('{\"sessionId\":\"frontend-a\",\"jobId\":"
            "\"analysis-1\",\"sequence\":1,\"message\":{\"type\":\"result\",\"payload\":{\"a\":1,\"b\":2}}}'))");
  // The first error payload is an object with code, fatal flag and message; the second is the bare
  // string. Both travel under the type "error", so a receiver must accept either shape.
  const std::vector<std::pair<std::string, json::Json>> expected = {
      {"progress", {{"done", 1}}},
      {"result", {{"a", 1}, {"b", 2}}},
      {"error", {{"code", "decode_failed"}, {"fatal", true}, {"message", "cannot open"}}},
      {"error", "Prepare audio failed"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto envelope = envelope_of(view->scripts[i]);
    EXPECT_EQ(envelope["sequence"], i);
    EXPECT_EQ(envelope["sessionId"], "frontend-a");
    EXPECT_EQ(envelope["jobId"], "analysis-1");
    EXPECT_EQ(envelope["message"]["type"], expected[i].first);
    EXPECT_EQ(envelope["message"]["payload"], expected[i].second);
  }
}

TEST(NativeJobMessages, RefusedScriptCancelsTheJob) {
  auto view = std::make_shared<RecordingView>();
  view->refuse = true;
  NativeJobCancelFlag flag;
  auto context = new_native_job_context(view, "frontend-a", "analysis-1", flag);
  // The view's own error text reaches the caller unchanged, and the failed delivery sets the
  // cancel flag as a side effect, so work that polls the flag can stop.
  EXPECT_EQ(dispatch_native_job_message(context, {NativeJobMessageKind::Progress, 1}, false).error().text,
            "the web view is closed");
  EXPECT_TRUE(flag.is_cancelled());

  // The refused message used its number: the next one leaves a gap.
  view->refuse = false;
  ASSERT_TRUE(dispatch_native_job_error_value(context, "stopped"));
  EXPECT_EQ(envelope_of(view->scripts.at(0))["sequence"], 1);
}

// The script reaches a real JavaScript engine: texts with quotes, backslashes,
// line breaks and non-ASCII characters arrive unchanged, and a page without
// the dispatcher ignores the call.
TEST(NativeJobMessages, ScriptRunsInAJavaScriptEngine) {
  auto view = std::make_shared<RecordingView>();
  auto context = new_native_job_context(view, "frontend-a", "whisper-1", NativeJobCancelFlag());
  // The text passes through two layers of escaping, the JSON string and the single-quoted literal
  // around it. A missing escape in either one changes the text or makes the program fail to parse.
  const std::string tricky = "it's a \\ back'slash\\' \"quoted\"\nnext line \u2028 ümlaut </script>";
  ASSERT_TRUE(dispatch_native_job_message(context, {NativeJobMessageKind::Progress, {{"text", tricky}}}, false));
  const std::string script = view->scripts.at(0);

  hx::test::TempDir dir;
  // The script runs twice in one program. In the first run the optional call finds no function and
  // does nothing; a plain call would throw and give a non-zero exit code.
  const std::string program = "const window = {};\n" + script + ";\n" +  // no dispatcher yet: nothing happens
                              "let got = null;\n"
                              "window.__HALVEX_NATIVE_JOB_DISPATCH__ = (m) => { got = m; };\n" +
                              script + ";\nprocess.stdout.write(JSON.stringify(got));\n";
  hx::test::write_file(dir / "run.js", program);
  auto run = hx::test::run_command({"node", (dir / "run.js").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // By now the engine has undone the literal and JSON.parse the JSON, so the comparison below
  // covers the whole way to the page, without the simple unescaping of envelope_of.
  auto got = json::parse(run.output);
  ASSERT_TRUE(got) << run.output;
  EXPECT_EQ((*got)["message"]["payload"]["text"], tricky);
  EXPECT_EQ((*got)["sequence"], 0);
  EXPECT_EQ((*got)["message"]["type"], "progress");
}

}  // namespace
}  // namespace hx::video
