/*
 * Runs the update check and install commands against a local HTTP server that plays the release
 * service. A check stores the release it finds in a shared PendingUpdate; an install takes it out,
 * downloads the package, verifies its signature and reports progress as scripts sent to the page's
 * view. Each test therefore checks first and installs second, and looks at three things: the
 * reply, whether an update is still pending, and what the server or the view recorded.
 */
#include "commands/update_commands.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "commands/bridge.h"
#include "commands/router.h"
#include "infra/update/pending_update.h"
#include "infra_update/update_fixture.h"
#include "platform/installer.h"
#include "support/recording_view.h"

namespace hx::commands {
namespace {

using namespace std::chrono_literals;
using infra::update::UpdaterConfig;
using test::Bytes;
using test::SigningKey;

// The address a check asks for, ending in the platform, the architecture and the running version.
// The version is the same 26.11.1 that the check reports as currentVersion, so the two have to
// change together.
constexpr const char* kCheckPath = "/api/app-updates/check/windows/x86_64/26.11.1";

// Adds the command side to the server fixture: the pending update and the recording view live as
// long as the test, while the table and the context are built as needed. The server, the signing
// key and the base configuration come from the parent class.
class UpdateCommandsTest : public test::UpdateServerTest {
 protected:
  UpdateCommandsTest() : UpdateServerTest(0x5151) {}

  // Sends one call through the router and waits for its reply.
  Reply call(const CommandTable& table, std::string command, json::Json args, bool managed = true) {
    // The context is new for every call, but it points at the same pending_ object, which is how
    // an install finds what an earlier check stored. With managed set to false the pointer stays
    // empty, as in a program that never registered that state.
    Context context;
    if (managed) context.pending_update = pending_;
    std::promise<Reply> promise;
    auto future = promise.get_future();
    Invocation inv;
    inv.command = std::move(command);
    inv.body = std::move(args);
    inv.webview = view_;
    inv.responder = Responder([&promise](Reply r) { promise.set_value(std::move(r)); });
    EXPECT_TRUE(route_command(table, context, std::move(inv)));
    // A command that never replies becomes an ordinary error value after 20 seconds, so the test
    // fails on a comparison and does not hang.
    if (future.wait_for(20s) != std::future_status::ready) return fail("<no answer>");
    return future.get();
  }

  CommandTable table(UpdaterConfig c) {
    CommandTable t;
    register_update_commands(t, std::move(c));
    return t;
  }

  // Answers the check with a release of `package` signed by `signer`, and serves the package.
  void publish(const Bytes& package, const SigningKey& signer) {
    // The signature covers exactly the bytes served below. Passing a signer other than key_ gives
    // a release that looks well formed but cannot be verified with the configured public key.
    json::Json release = {{"version", "26.12.0"},
                          {"pub_date", "2025-06-01T12:00:00Z"},
                          {"url", server_.base() + "/dl/halvex-setup.exe"},
                          {"signature", signer.sign(package)}};
    std::string body = json::dump(release);
    // The handlers run after this method has returned, so each captures its own copy of the text
    // or bytes it serves.
    server_.on(kCheckPath,
               [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    std::string bytes(package.begin(), package.end());
    server_.on("/dl/halvex-setup.exe", [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/octet-stream");
    });
  }

  // Shared between the context of each call and the tests, which ask it directly whether an update
  // is waiting.
  std::shared_ptr<infra::update::PendingUpdate> pending_ = std::make_shared<infra::update::PendingUpdate>();
  std::shared_ptr<test::RecordingView> view_ = std::make_shared<test::RecordingView>();
};

using hx::test::error_of;

// Makes a dummy package that starts with MZ, the mark of a Windows executable, followed by filler.
// The size must be at least 2, because the first two bytes are written without a check.
Bytes package_of(std::size_t size) {
  Bytes b(size, 0x5A);
  b[0] = 'M';
  b[1] = 'Z';
  return b;
}

// Follows one update through both commands. The install is expected to end in an error, since no
// installer is available where the test runs; the recorded events show that the download had
// finished by then.
TEST_F(UpdateCommandsTest, CheckThenInstallReportsProgressOnThePageChannel) {
  auto package = package_of(50000);
  publish(package, key_);
  auto t = table(config());

  auto checked = call(t, "check_for_app_update", json::Json::object());
  ASSERT_TRUE(checked.has_value()) << checked.error().text;
  // Pins the member order and the rewritten date: 2025-06-01T12:00:00Z from the release comes out
  // with a space, a fraction and a full offset. The release has no notes, so body is null and not
  // left out.
  EXPECT_EQ(checked->text(),
            R"({"version":"26.12.0","currentVersion":"26.11.1","date":"2025-06-01 12:00:00.0 +00:00:00","body":null})");
  EXPECT_TRUE(pending_->has_update());

  auto installed = call(t, "install_app_update", {{"onEvent", "dl-7"}});
  EXPECT_EQ(error_of(installed), platform::kInstallerUnavailable);
  EXPECT_FALSE(pending_->has_update());

  auto scripts = view_->snapshot();
  // At least one Started, one Progress and one Finished. The number of Progress events depends on
  // how the download is split into pieces, so only the two ends are compared exactly.
  ASSERT_GE(scripts.size(), 3u);
  EXPECT_EQ(scripts.front(),
            event_script("channel:dl-7", {{"event", "Started"}, {"data", {{"contentLength", 50000}}}}));
  EXPECT_EQ(scripts.back(), event_script("channel:dl-7", {{"event", "Finished"}}));
  // Visits everything between the first and the last script. Writing the limit as i + 1 keeps the
  // unsigned size from being decremented.
  for (std::size_t i = 1; i + 1 < scripts.size(); ++i)
    EXPECT_NE(scripts[i].find("\"Progress\""), std::string::npos) << scripts[i];

  // The install took the update out, whatever followed.
  EXPECT_EQ(error_of(call(t, "install_app_update", {{"onEvent", 8}})), "There is no pending update to install");
}

// The check succeeds although the signature is wrong, because a signature can only be compared
// once the package has been downloaded. The refusal comes from the install, and the update is gone
// afterwards, so a second attempt needs a new check.
TEST_F(UpdateCommandsTest, WrongKeySignatureIsRefusedAndNothingStaysPending) {
  SigningKey stranger(0x7777);
  publish(package_of(1000), stranger);
  auto t = table(config());
  ASSERT_TRUE(call(t, "check_for_app_update", json::Json::object()).has_value());
  EXPECT_EQ(error_of(call(t, "install_app_update", {{"onEvent", "c"}})),
            "The update signature was made with a different key than the updater public key");
  EXPECT_FALSE(pending_->has_update());
  EXPECT_EQ(error_of(call(t, "install_app_update", {{"onEvent", "c"}})), "There is no pending update to install");
}

// Walks one pending update through three answers of the server: a release stores it, a 500 keeps
// it, and a 204 clears it. Registering a handler again for the same path replaces the earlier
// answer.
TEST_F(UpdateCommandsTest, EveryCompletedCheckReplacesThePendingUpdate) {
  publish(package_of(100), key_);
  auto t = table(config());
  ASSERT_TRUE(call(t, "check_for_app_update", json::Json::object()).has_value());
  ASSERT_TRUE(pending_->has_update());

  // A failed check leaves it as it was.
  server_.on(kCheckPath, [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  EXPECT_EQ(error_of(call(t, "check_for_app_update", json::Json::object())),
            "Could not fetch a valid release JSON from the remote");
  EXPECT_TRUE(pending_->has_update());

  // 204: no update, and the earlier one is gone.
  server_.on(kCheckPath, [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto none = call(t, "check_for_app_update", json::Json::object());
  ASSERT_TRUE(none.has_value());
  // No update is a successful reply holding JSON null, which the page can tell apart from the
  // error of a failed check.
  EXPECT_EQ(none->text(), "null");
  EXPECT_FALSE(pending_->has_update());
  EXPECT_EQ(error_of(call(t, "install_app_update", {{"onEvent", "c"}})), "There is no pending update to install");
}

TEST_F(UpdateCommandsTest, UnconfiguredBuildSendsNothing) {
  publish(package_of(100), key_);
  auto c = config();
  // The only difference from the configuration of the other tests. A valid release is still
  // published, so the empty request list at the end shows that the check stopped before the
  // network and not that the server had nothing to offer.
  c.pubkey = "";
  auto t = table(c);
  EXPECT_EQ(error_of(call(t, "check_for_app_update", json::Json::object())), infra::update::kNotConfigured);
  EXPECT_EQ(error_of(call(t, "install_app_update", {{"onEvent", "c"}})), "There is no pending update to install");
  EXPECT_TRUE(server_.seen().empty());
}

// No release is published and nothing is pending, so the expected messages also prove the order: a
// bad onEvent or an unmanaged state is reported before the command looks for a pending update or
// contacts the server.
TEST_F(UpdateCommandsTest, ArgumentsAndStateAreReadFirst) {
  auto t = table(config());
  struct Case {
    const char* command;
    json::Json args;
    bool managed;
    std::string error;
  };
  // The first three cases send a missing, a wrongly typed and an empty channel id with the state
  // in place. The last two have acceptable arguments but no state, one for each command.
  const Case cases[] = {
      {"install_app_update", json::Json::object(), true,
       "invalid args `onEvent` for command `install_app_update`: command install_app_update missing required key "
       "onEvent"},
      {"install_app_update",
       {{"onEvent", json::Json::object()}},
       true,
       "invalid args `onEvent` for command `install_app_update`: invalid type: map, expected a channel id (a "
       "non-empty string or a whole number)"},
      {"install_app_update",
       {{"onEvent", ""}},
       true,
       "invalid args `onEvent` for command `install_app_update`: invalid type: string \"\", expected a channel id (a "
       "non-empty string or a whole number)"},
      {"install_app_update",
       {{"onEvent", "c"}},
       false,
       "state `pendingUpdate` is not managed for command `install_app_update`"},
      {"check_for_app_update", json::Json::object(), false,
       "state `pendingUpdate` is not managed for command `check_for_app_update`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error_of(call(t, c.command, c.args, c.managed)), c.error);
  }
  // Checked once after the loop, so it covers all five calls, including the check command that
  // would otherwise have asked for a release.
  EXPECT_TRUE(server_.seen().empty());
}

}  // namespace
}  // namespace hx::commands
