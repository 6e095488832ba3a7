/*
 * Tests the code between the program and its window: where the web view may navigate, how it is
 * set up and revived after a crash, and what a second start of the program does. The fakes stand
 * in for the platform and record each request as a line of text, so a test can compare both the
 * requests and their order. They run callbacks at once on the calling thread, which lets results
 * be checked right after the call. Failures can be switched on through plain fields.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/manifest/manifest.h"
#include "app/navigation.h"
#include "app/second_instance.h"
#include "app/window.h"
#include "core/log.h"
#include "support/log_capture.h"

namespace hx::app {
namespace {

TEST(Navigation, KeepsTheWebViewOnTheProgramsOwnContent) {
  using V = NavigationVerdict;
  // The two verdicts belong to the second argument of navigation_verdict: false for release, true
  // for development.
  struct Case {
    const char* url;
    V release, development;
  };
  const Case cases[] = {
      {"hxapp://localhost/index.html", V::Allow, V::Allow},
      {"ipc://localhost/get_app_name", V::Allow, V::Allow},
      {"kelvra-media://localhost/abc", V::Allow, V::Allow},
      {"https://kelvra-media.localhost/abc", V::Allow, V::Allow},
      {"http://kelvra-models.localhost/m.onnx", V::Allow, V::Allow},
      {"asset://localhost/x", V::Allow, V::Allow},
      {"about:blank", V::Allow, V::Allow},
      {"http://localhost:1420/", V::OpenOutside, V::Allow},
      {"http://127.0.0.1:5173/x", V::OpenOutside, V::Allow},
      {"http://127.0.0.2/", V::OpenOutside, V::OpenOutside},
      {"http://[::1]/", V::OpenOutside, V::OpenOutside},
      {"http://a.localhost/", V::OpenOutside, V::OpenOutside},
      {"https://localhost.evil.example/", V::OpenOutside, V::OpenOutside},
      {"https://example.com/page", V::OpenOutside, V::OpenOutside},
      {"mailto:someone@example.com", V::OpenOutside, V::OpenOutside},
      {"tel:+123", V::Refuse, V::Refuse},
      {"file:///etc/passwd", V::Refuse, V::Refuse},
      {"javascript:alert(1)", V::Refuse, V::Refuse},
      {"data:text/html,x", V::Refuse, V::Refuse},
  };
  for (const auto& c : cases) {
    auto url = shell::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(navigation_verdict(*url, false), c.release) << c.url;
    EXPECT_EQ(navigation_verdict(*url, true), c.development) << c.url;
  }
  // A true result lets the web view go ahead, and false stops it. Of the two stopped addresses
  // only the web one reaches `open`, in its parsed form with scheme and host in lower case; the
  // refused tel: address is dropped.
  std::vector<std::string> opened;
  auto open = [&](const std::string& u) { opened.push_back(u); };
  EXPECT_FALSE(on_webview_navigation(*shell::Url::parse("HTTPS://Example.com/a"), open));
  EXPECT_FALSE(on_webview_navigation(*shell::Url::parse("tel:+1"), open));
  EXPECT_TRUE(on_webview_navigation(*shell::Url::parse("hxapp://localhost/x"), open));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a"});
}

// Records what the program asks of a window and its web view.
class FakeWindow final : public shell::Window, public shell::PlatformWebview {
 public:
  std::string label_ = "main";
  std::vector<std::string> calls;
  std::vector<std::function<void(shell::ProcessFailedKind)>> handlers;
  // Returned by eval, so a test can make a reload fail. The script is recorded in `calls` either
  // way.
  Status eval_result = ok();

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override { return false; }
  Status show() override { return calls.push_back("show"), ok(); }
  Status set_focus() override { return calls.push_back("focus"), ok(); }
  // The object is window and web view in one, so it passes itself, and the callback has finished
  // by the time this returns.
  Status with_webview(std::function<void(shell::PlatformWebview&)> fn) override { return fn(*this), ok(); }
  Status eval(std::string script) override { return calls.push_back("eval " + script), eval_result; }
  Status emit(const std::string& e, const json::Json& p) override {
    return calls.push_back("emit " + e + " " + json::dump(p)), ok();
  }
  Status set_default_background_color(shell::Rgba c) override {
    calls.push_back(fmt::format("background {},{},{},{}", c.r, c.g, c.b, c.a));
    return ok();
  }
  Status set_zoom_control_enabled(bool on) override { return calls.push_back(fmt::format("zoom {}", on)), ok(); }
  Status set_swipe_navigation_enabled(bool on) override { return calls.push_back(fmt::format("swipe {}", on)), ok(); }
  // Reports a failure and records nothing, so this setting has no entry in the list the
  // configuration test expects.
  Status set_non_client_region_support(bool) override { return fail("unsupported"); }
  Status add_process_failed_handler(std::function<void(shell::ProcessFailedKind)> h) override {
    handlers.push_back(std::move(h));
    return ok();
  }
};

using test::LogCapture;

// Checks the three recorded settings in order, then fires the registered crash handler by hand
// with different kinds of failure.
TEST(MainWebview, ConfigurationAndCrashRecovery) {
  auto window = std::make_shared<FakeWindow>();
  configure_main_webview(*window);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"background 1,4,9,255", "zoom false", "swipe false"}));
  // Drops the configuration calls, so that everything recorded from here on comes from the crash
  // hook.
  window->calls.clear();

  LogCapture logs;
  install_webview_crash_hook(*window, window);
  ASSERT_EQ(window->handlers.size(), 1u);
  // Only an exited render process reloads; each exit reloads once.
  for (auto kind : {shell::ProcessFailedKind::RenderProcessUnresponsive, shell::ProcessFailedKind::BrowserProcessExited,
                    shell::ProcessFailedKind::TerminatedByHost})
    window->handlers[0](kind);
  EXPECT_TRUE(window->calls.empty());
  EXPECT_TRUE(logs.lines().empty());
  // Fired twice to show that the hook stays armed: each exit gives one eval and one warning.
  window->handlers[0](shell::ProcessFailedKind::RenderProcessExited);
  window->handlers[0](shell::ProcessFailedKind::RenderProcessExited);
  ASSERT_EQ(window->calls.size(), 2u);
  EXPECT_EQ(window->calls[0], "eval " + std::string(kCrashReloadScript));
  // Pins the script's length, so any edit that adds or removes characters has to be made here as
  // well.
  EXPECT_EQ(kCrashReloadScript.size(), 161u);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the end of the line is compared, which leaves out whatever the logger puts before the
  // module name. The kind is logged as a number.
  EXPECT_TRUE(
      lines[0].ends_with("[app_lib::app::window][WARN] WebView2 render process exited; reloading frontend "
                         "(kind=ProcessFailedKind(1))"))
      << lines[0];

  // The third exit logs its warning as before (index 2) and then the error from eval (index 3),
  // making four lines.
  window->eval_result = fail("view is gone");
  window->handlers[0](shell::ProcessFailedKind::RenderProcessExited);
  lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[3].ends_with("[app_lib::app::window][ERROR] WebView2 reload after crash failed: view is gone"))
      << lines[3];
}

// An app with at most one window, "main". Setting `has_window` to false makes the lookup return
// null, as if the window did not exist.
class FakeApp final : public shell::App {
 public:
  explicit FakeApp(const json::Json* links) : links_(links) {}
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();
  std::vector<std::string> events;
  bool has_window = true;

  std::shared_ptr<shell::Window> window(const std::string& label) override {
    return has_window && label == "main" ? main : nullptr;
  }
  Status emit(const std::string& e, const json::Json& p) override {
    return events.push_back(e + " " + json::dump(p)), ok();
  }
  const shell::Manifest& manifest() const override { return manifest_; }
  shell::DeepLinkState* deep_link() override { return &links_; }
  shell::StateRegistry& state() override { return state_; }
  // Runs the work immediately, so events and window calls are complete when the tested function
  // returns.
  void run_on_main(std::function<void()> fn) override { fn(); }

 private:
  shell::Manifest manifest_;
  shell::DeepLinkState links_;
  shell::StateRegistry state_;
};

TEST(SecondInstance, TakesTheDeepLinkAndBringsTheWindowForward) {
  // Kept in a local declared before the apps, which are built from its address, so it outlives
  // them all.
  const json::Json settings = plugin_settings().at("deep-link");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> events;
  };
  // The first argument is the program's own path. A link counts only when it is the sole argument
  // after that, so "--x" in front of it yields no event. The scheme is matched without regard to
  // case and is emitted in lower case, while other schemes and plain text are ignored.
  const Case cases[] = {
      {{"/usr/bin/halvex"}, {}},
      {{"/usr/bin/halvex", "halvex://oauth/x"}, {"deep-link://new-url [\"halvex://oauth/x\"]"}},
      {{"/usr/bin/halvex", "HALVEX://oauth/x"}, {"deep-link://new-url [\"halvex://oauth/x\"]"}},
      {{"/usr/bin/halvex", "https://example.com"}, {}},
      {{"/usr/bin/halvex", "no url"}, {}},
      {{"/usr/bin/halvex", "--x", "halvex://oauth/x"}, {}},
  };
  for (const auto& c : cases) {
    FakeApp app(&settings);
    on_second_instance(app, c.args, "/");
    EXPECT_EQ(app.events, c.events) << c.args.back();
    // The window is shown and then focused in every case, with or without a link.
    EXPECT_EQ(app.main->calls, (std::vector<std::string>{"show", "focus"})) << c.args.back();
  }
  FakeApp app(&settings);
  on_second_instance(app, {"/usr/bin/halvex", "halvex://oauth/one"}, "/");
  on_second_instance(app, {"/usr/bin/halvex", "halvex://oauth/two"}, "/");
  // The second link replaces the first; they are not collected.
  EXPECT_EQ(app.deep_link()->current(), std::vector<std::string>{"halvex://oauth/two"});
  app.has_window = false;
  on_second_instance(app, {"/usr/bin/halvex"}, "/");  // no window: nothing to show
}

}  // namespace
}  // namespace hx::app
