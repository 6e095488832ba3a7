#include <gtest/gtest.h>

#include <regex>

#include "display.h"
#include "support/test_support.h"

namespace hx::test {
namespace {
namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One start of the program with a home of its own on a display of its own.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    fs::create_directories(dir_ / "home/.local/share");
    fs::create_directories(dir_ / "home/.config");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "home/.local/share").string()},
            {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
            {"XDG_CACHE_HOME", (dir_ / "home/.cache").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DOCUMENTS_DIR", (dir_ / "home/Documents").string()},
            {"DISPLAY", display_.name()},
            {"NO_AT_BRIDGE", "1"},
            {"HALVEX_MCP_PORT", "0"}};
  }

  std::unique_ptr<Process> start(std::vector<std::string> args, const fs::path& log) {
    args.insert(args.begin(), HALVEX_PROGRAM);
    return std::make_unique<Process>(args, env(), log);
  }

  // Runs a tool of the X display (xdotool, import, convert) and returns its output.
  CommandResult x_tool(const std::vector<std::string>& argv) {
    ScopedEnv d("DISPLAY", display_.name());
    return run_command(argv);
  }

  bool wait_for_line(const fs::path& log, const std::string& text, std::size_t times = 1, double seconds = 40) {
    return wait_for_file(log, seconds, [&](const std::string& s) { return count(s, text) >= times; });
  }

  VirtualDisplay display_;
  TempDir dir_;
};

TEST_F(ProgramTest, ShowsTheEmbeddedPageAndTakesDeepLinksFromLaterStarts) {
  const fs::path log = dir_ / "first.log";
  auto first = start({}, log);
  ASSERT_TRUE(wait_for_line(log, "frontend_ready received; session_id=")) << read_file(log);

  // Every log line has the program's form, in UTC.
  const std::regex line(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[a-z_:]+\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] .*)");
  const std::regex ready(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib::commands::frontend\]\[INFO\] frontend_ready received; session_id=frontend-[0-9a-f-]{36})");
  bool saw_ready = false;
  std::istringstream lines(read_file(log));
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("[20")) continue;  // lines of the web view's own libraries
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    saw_ready = saw_ready || std::regex_match(l, ready);
  }
  EXPECT_TRUE(saw_ready) << read_file(log);

  // The window: 1100 x 700, showing the page (not one flat colour) on the
  // program's background colour.
  auto found = x_tool({"xdotool", "search", "--onlyvisible", "--name", "^Halvex$"});
  ASSERT_EQ(found.exit_code, 0) << found.output;
  std::string id = trim(found.output.substr(0, found.output.find('\n')));
  auto geometry = x_tool({"xdotool", "getwindowgeometry", id});
  EXPECT_NE(geometry.output.find("Geometry: 1100x700"), std::string::npos) << geometry.output;
  const fs::path shot = dir_ / "window.png";
  // The page draws its title once its commands have answered, and its
  // background once its theme is in: both are looked for on each picture.
  bool drawn = false;
  std::string corner;
  for (int attempt = 0; attempt < 20 && !(drawn && corner == "srgb(1,4,9)"); ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_EQ(x_tool({"import", "-window", id, shot.string()}).exit_code, 0);
    auto colours = run_command({"convert", shot.string(), "-format", "%k", "info:"});
    drawn = std::stoi(colours.output) >= 8;
    corner = trim(run_command({"convert", shot.string(), "-format", "%[pixel:p{1090,690}]", "info:"}).output);
  }
  EXPECT_TRUE(drawn) << "the window shows no page";
  EXPECT_EQ(corner, "srgb(1,4,9)");

  // The desktop knows the program as the handler of its links.
  std::string desktop = read_file(dir_ / "home/.local/share/applications/halvex-url-handler.desktop");
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/halvex;"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find(std::string("Exec=\"") + HALVEX_PROGRAM + "\" %u"), std::string::npos) << desktop;
  EXPECT_NE(read_file(dir_ / "home/.config/mimeapps.list").find("x-scheme-handler/halvex=halvex-url-handler.desktop"),
            std::string::npos);

  // A later start with a link hands it over and ends; one without hands over
  // nothing but brings the window forward.
  auto second = start({"halvex://oauth/x"}, dir_ / "second.log");
  EXPECT_EQ(second->wait(20), 0) << read_file(dir_ / "second.log");
  EXPECT_TRUE(wait_for_line(log, "event deep-link://new-url to 1 web view(s): [\"halvex://oauth/x\"]"))
      << read_file(log);
  auto third = start({}, dir_ / "third.log");
  EXPECT_EQ(third->wait(20), 0) << read_file(dir_ / "third.log");
  EXPECT_TRUE(wait_for_line(log, "a later start handed over 1 argument(s)"));
  auto fourth = start({"https://example.com/oauth"}, dir_ / "fourth.log");
  EXPECT_EQ(fourth->wait(20), 0);
  EXPECT_TRUE(wait_for_line(log, "a later start handed over 2 argument(s)", 2));
  EXPECT_EQ(count(read_file(log), "deep-link://new-url"), 1u) << read_file(log);
  EXPECT_TRUE(first->running());
  // Only one window ever.
  found = x_tool({"xdotool", "search", "--onlyvisible", "--name", "^Halvex$"});
  EXPECT_EQ(count(found.output, "\n"), 1u) << found.output;
}

// A link that starts the program (no instance running) becomes its current
// link, which the page reads through the shell's deepLink.getCurrent.
TEST_F(ProgramTest, AFirstStartWithALinkKeepsItForThePage) {
  const fs::path log = dir_ / "first.log";
  auto first = start({"halvex://oauth/x"}, log);
  ASSERT_TRUE(wait_for_line(log, "the first start's deep link: halvex://oauth/x")) << read_file(log);
  ASSERT_TRUE(wait_for_line(log, "frontend_ready received; session_id=")) << read_file(log);
  EXPECT_TRUE(first->running());
}

TEST_F(ProgramTest, ReloadsThePageWhenItsWebProcessDies) {
  const fs::path log = dir_ / "program.log";
  auto program = start({}, log);
  ASSERT_TRUE(wait_for_line(log, "frontend_ready received; session_id=")) << read_file(log);
  auto web = children_named(program->pid(), "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  ASSERT_TRUE(wait_for_line(log,
                            "[app_lib::app::window][WARN] WebView2 render process exited; reloading frontend "
                            "(kind=ProcessFailedKind(1))"))
      << read_file(log);
  // The page comes back as a new page session.
  ASSERT_TRUE(wait_for_line(log, "frontend_ready received; session_id=", 2)) << read_file(log);
  std::regex id(R"(session_id=(frontend-[0-9a-f-]+))");
  std::string text = read_file(log);
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_NE(ids[0], ids.back());
  EXPECT_TRUE(program->running());
  EXPECT_EQ(children_named(program->pid(), "WebKitWebProces").size(), 1u);
}

TEST_F(ProgramTest, EndsWith101BeforeAnyWindowWhenAStartUpStepFails) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& home)> breakage;
    const char* message;
  };
  const Case cases[] = {
      {"database",
       [](const fs::path& home) { fs::create_directories(home / ".local/share/com.halvex.app/trovel.sqlite3"); },
       "Failed to setup app: "},
      {"scheme registration",
       [](const fs::path& home) { write_file(home / ".local/share/applications", "not a folder"); },
       "Failed to setup app: Failed to register the halvex URL scheme: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "home/.local/share");
    fs::create_directories(dir_ / "home/.local/share");
    c.breakage(dir_ / "home");
    const fs::path log = dir_ / (std::string(c.what) + ".log");
    auto program = start({}, log);
    EXPECT_EQ(program->wait(40), 101) << read_file(log);
    EXPECT_NE(read_file(log).find(c.message), std::string::npos) << read_file(log);
    EXPECT_EQ(read_file(log).find("frontend_ready"), std::string::npos);
    auto found = x_tool({"xdotool", "search", "--name", "^Halvex$"});
    EXPECT_NE(found.exit_code, 0) << found.output;  // no window, visible or not
  }
}

}  // namespace
}  // namespace hx::test
