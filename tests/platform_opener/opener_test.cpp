/*
 * Checks what may be handed to the desktop's default programs and that it gets there. The first
 * two tests call the address and path checks directly. The `GioOpener` tests go through the real
 * GIO lookup, but in a made-up home where a shell script is the default handler and writes down
 * each argument it receives. The handler runs as a separate process, so the tests wait for its log
 * instead of reading it at once.
 */
#include "platform/opener.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace hx::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using hx::test::error_of;

TEST(Opener, OnlyWebAndMailAddressesMayLeave) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The scheme may be in upper case, but a web address also needs "//" and a host, and a mail
  // address needs something after the colon. A newline inside an otherwise good address refuses
  // it, and so does the program's own "halvex" scheme.
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"https:", false},
      {"https:relative", false},
      {"mailto:", false},
      {"", false},
      {"ftp://example.com", false},
      {"https://example.com/\nx", false},
      {"halvex://oauth/callback", false},
  };
  for (const auto& c : cases) {
    // `error_of` gives "<ok>" for success, so one comparison covers both outcomes and pins the
    // error text.
    EXPECT_EQ(error_of(check_openable_url(c.url)), c.allowed ? "<ok>" : "Not allowed to open url " + c.url) << c.url;
  }
}

TEST(Opener, RevealTargetIsAbsoluteAndMustExist) {
  test::TempDir dir;
  test::write_file(dir / "clip.mp4", "x");
  EXPECT_EQ(reveal_target("").error().text, "Cannot reveal an empty path");
  EXPECT_EQ(reveal_target(dir / "missing.mp4").error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(*reveal_target(dir / "clip.mp4"), dir / "clip.mp4");
  // A relative name that does not exist has to fail. Its error text is left open.
  auto relative = reveal_target("opener_test_relative_name_that_does_not_exist");
  EXPECT_FALSE(relative);
}

// The GIO opener hands paths and addresses to the default handler that the
// user's mimeapps.list names; here that is a small recording program.
class GioOpener : public ::testing::Test {
 protected:
  // Registers the recorder the way a desktop program is registered: an executable, a desktop entry
  // that starts it, and a list that makes it the default. GIO needs all three to find and start
  // it.
  void SetUp() override {
    const fs::path apps = home.data_home() / "applications";
    fs::create_directories(apps);
    recorder = home.home() / "record-open";
    log = home.home() / "opened.log";
    // Each argument becomes one line, appended to the log, so several launches add up in the same
    // file.
    test::write_file(recorder,
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n");
    ::chmod(recorder.c_str(), 0755);
    // The %u in the command takes a single address or path per launch. The declared types cover
    // folders, MP4 files and https addresses, which are the kinds this test opens.
    test::write_file(apps / "halvex-test-recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                         " %u\nMimeType=inode/directory;video/mp4;x-scheme-handler/https;\nNoDisplay=true\n");
    test::write_file(home.home() / ".config/mimeapps.list",
                     "[Default Applications]\ninode/directory=halvex-test-recorder.desktop\n"
                     "video/mp4=halvex-test-recorder.desktop\n"
                     "x-scheme-handler/https=halvex-test-recorder.desktop\n");
  }

  // The lines the recorder wrote, once it wrote `count` of them (bounded wait).
  std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    // At most 200 rounds of 25 ms, so about five seconds. If too few lines appear, what is there
    // is returned and the caller's comparison fails.
    for (int i = 0; i < 200; ++i) {
      // The log is read from the start in every round, so lines from the previous round have to go
      // first.
      lines.clear();
      std::string text = test::read_file(log);
      // Only text closed by a newline counts, so a line the recorder is still writing is not taken
      // half finished.
      for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(25ms);
    }
    return lines;
  }

  // Declared first because `data_dirs` is built from its path.
  test::FakeHome home;
  // Points at a folder that is never created, so programs installed on the machine cannot be
  // picked as handlers.
  test::ScopedEnv data_dirs{"XDG_DATA_DIRS", (home.home() / "no-system-data").string()};
  // No bus can be reached at this address, which forces the reveal onto its fallback and keeps the
  // desktop's real file manager out of the test.
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvex-test-bus"};
  fs::path recorder, log;
};

TEST_F(GioOpener, OpensFoldersRevealsFilesAndOpensAddresses) {
  auto opener = system_opener();
  const fs::path folder = home.documents() / "Halvex/projects";
  fs::create_directories(folder);
  test::write_file(folder / "clip.mp4", "x");

  ASSERT_EQ(error_of(opener->open_path(folder.string())), "<ok>");
  // Without a file manager on the bus, a reveal opens the containing folder.
  ASSERT_EQ(error_of(opener->reveal(folder / "clip.mp4")), "<ok>");
  ASSERT_EQ(error_of(opener->open_url("https://example.com/a")), "<ok>");
  // The two refused calls must not reach the recorder. The exact comparison of the log below
  // expects three lines and none from these.
  EXPECT_EQ(error_of(opener->open_url("file:///etc/passwd")), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(error_of(opener->reveal(folder / "missing.mp4")), "No such file or directory (os error 2)");

  auto lines = opened(3);
  // The launches run independently and may write in any order, so the lines are sorted before they
  // are compared. The folder appears twice, once opened and once as the place of the revealed
  // file.
  std::sort(lines.begin(), lines.end());
  // GIO hands a local file to the handler as its path.
  EXPECT_EQ(lines, (std::vector<std::string>{folder.string(), folder.string(), "https://example.com/a"}));
}

}  // namespace
}  // namespace hx::platform
