/*
 * Tests how a later start of the program hands its arguments to the running one, and how a URL
 * among those arguments is taken and its scheme registered with the desktop. The first start in a
 * folder becomes primary and listens on a socket beside a lock file; later starts send their
 * arguments there and end up forwarded. Some tests speak the socket protocol by hand or fork a
 * process under another uid, which needs root. The deep link tests work on argument lists and on
 * files in a fake home folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/shell/deep_link.h"
#include "platform/shell/single_instance.h"
#include "support/test_support.h"

namespace hx::shell {
namespace {

namespace fs = std::filesystem;
// Serves as both uid and gid of the other user. It only has to differ from the uid the tests run
// under.
constexpr uid_t kStranger = 54321;

// Collects what the instance callback delivers. The callback adds from another thread while the
// test waits, so every access to the list takes the mutex.
class Received {
 public:
  void add(SecondStart s) {
    std::lock_guard lock(mutex_);
    starts_.push_back(std::move(s));
    cv_.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so starts that arrived earlier count too.
    // After five seconds without n starts the result is false, and the test fails instead of
    // hanging.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return starts_.size() >= n; });
  }
  // Returns a copy, so the caller can read it after the lock is gone.
  std::vector<SecondStart> all() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SecondStart> starts_;
};

TEST(SingleInstance, LaterStartsHandTheirArgumentsToTheFirst) {
  test::TempDir dir;
  Received received;
  // The callback refers to received, which is declared before first and therefore destroyed after
  // the instance that calls it.
  auto first = SingleInstance::acquire_in(dir.path(), "com.example.app", {{"/bin/app"}, "/"},
                                          [&](SecondStart s) { received.add(std::move(s)); });
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->first, SingleInstance::Role::Primary);

  auto second = SingleInstance::acquire_in(dir.path(), "com.example.app", {{"/bin/app", "halvex://oauth/x"}, "/tmp"},
                                           [](SecondStart) { FAIL() << "a forwarded start gets no callback"; });
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->first, SingleInstance::Role::Forwarded);
  auto third = SingleInstance::acquire_in(dir.path(), "com.example.app", {{"/bin/app"}, "/"}, [](SecondStart) {});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, SingleInstance::Role::Forwarded);

  // Delivery happens on another thread, so both starts must be in before the list is indexed. The
  // second start was handed over before the third began, hence the fixed order.
  ASSERT_TRUE(received.wait_for(2));
  auto starts = received.all();
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/bin/app", "halvex://oauth/x"}));
  EXPECT_EQ(starts[0].cwd, "/tmp");
  EXPECT_EQ(starts[1].args, std::vector<std::string>{"/bin/app"});

  // A malformed message is dropped; the instance keeps serving.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (dir / "com.example.app.sock").string();
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The argument is a number instead of a string, and cwd is missing. The 12 bytes leave out the
    // terminating null; shutting down the writing side then marks the end of the message.
    ASSERT_EQ(::write(fd, "{\"args\":[1]}", 12), 12);
    ::shutdown(fd, SHUT_WR);
    // Zeroed and longer than the reply, so the three bytes read are already a terminated string
    // for the comparison.
    char buf[8] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "bad");
    ::close(fd);
  }

  // When the first instance ends, the next start becomes the first.
  first->second.reset();
  auto next = SingleInstance::acquire_in(dir.path(), "com.example.app", {{"/bin/app"}, "/"}, [](SecondStart) {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, SingleInstance::Role::Primary);
  // Still two: neither the malformed message nor the new primary start reached the first callback.
  EXPECT_EQ(received.all().size(), 2u);
}

// Without a runtime folder the files go to a private folder of ours in the
// temporary folder; one that another user owns is refused.
TEST(SingleInstance, APrivateFolderOfOursWithoutARuntimeFolder) {
  test::TempDir tmp;
  // With the runtime folder unset and TMPDIR pointing into the test's own folder, the fallback
  // path can be predicted and the real temporary folder stays untouched.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path folder = tmp / ("halvex-" + std::to_string(::geteuid()));
  EXPECT_EQ(instance_folder(), folder);
  {
    auto first = SingleInstance::acquire("com.example.private", {{"/bin/app"}, "/"}, [](SecondStart) {});
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->first, SingleInstance::Role::Primary);
    struct stat info {};
    // lstat does not follow links, so a symbolic link in the folder's place would fail the
    // directory check.
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_TRUE(fs::exists(folder / "com.example.private.lock"));
    EXPECT_TRUE(fs::exists(folder / "com.example.private.sock"));
  }
  // A folder of ours that others can enter is narrowed.
  ::chmod(folder.c_str(), 0755);
  // The returned instance is a temporary and ends with this statement; what matters is the folder
  // mode it leaves behind.
  ASSERT_TRUE(SingleInstance::acquire("com.example.private", {{"/bin/app"}, "/"}, [](SecondStart) {}));
  struct stat narrowed {};
  ASSERT_EQ(::lstat(folder.c_str(), &narrowed), 0);
  EXPECT_EQ(narrowed.st_mode & 0777, 0700u);

  // The skip stands after the checks that any user can run, so only the ownership case depends on
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "the foreign-owner case needs root to give a folder to another uid";
  ASSERT_EQ(::chown(folder.c_str(), kStranger, kStranger), 0);
  auto refused = SingleInstance::acquire("com.example.private", {{"/bin/app"}, "/"}, [](SecondStart) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "The instance folder " + folder.string() + " belongs to another user (uid " +
                                      std::to_string(kStranger) + ")");
}

// A process of another user that reaches the socket anyway (a folder opened
// up by hand) hands over nothing, and a later start does not talk to a
// socket that another user listens on.
TEST(SingleInstance, PeersOfAnotherUidAreRefusedOnBothSides) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process under another uid";
  test::TempDir dir;
  Received received;
  auto first = SingleInstance::acquire_in(dir.path(), "com.example.app", {{"/bin/app"}, "/"},
                                          [&](SecondStart s) { received.add(std::move(s)); });
  ASSERT_TRUE(first) << first.error().text;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path sock = dir / "com.example.app.sock";
  ::chmod(sock.c_str(), 0777);
  // The stranger's start: connect, send, and report whether it was taken.
  // (Raw system calls: the C library's setuid waits on threads the child lacks.)
  const pid_t child = ::fork();
  // The child leaves only through _exit, so it runs none of the destructors or test reporting
  // copied from the parent. Its exit code tells the parent how far it got.
  if (child == 0) {
    // The group changes first: once the process has given up root's uid, it may no longer change
    // its gid.
    if (::syscall(SYS_setgid, kStranger) != 0 || ::syscall(SYS_setuid, kStranger) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const char msg[] = R"({"args":["/bin/app","halvex://oauth/stolen"],"cwd":"/"})";
    // The refusal may close the socket first: no SIGPIPE for the stranger.
    (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8] = {};
    // Only a two-byte reply starting with o counts as taken and exits with 1. Any other reply, a
    // closed connection or a read error exits with 0, the result the parent wants.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n == 2 && buf[0] == 'o' ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code below is only meaningful if the child exited by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken, 3: no uid change, 4: no connection";
  // Our own later start still gets through, and is the only one received.
  auto ours = SingleInstance::acquire_in(dir.path(), "com.example.app", {{"/bin/app", "halvex://ours"}, "/"},
                                         [](SecondStart) {});
  ASSERT_TRUE(ours) << ours.error().text;
  ASSERT_TRUE(received.wait_for(1));
  // The stranger connected first, so a start taken from it would already be in the list and make
  // the size 2.
  ASSERT_EQ(received.all().size(), 1u);
  EXPECT_EQ(received.all()[0].args[1], "halvex://ours");
  first->second.reset();

  // A stranger holds the lock and listens: a later start of ours refuses to talk.
  test::TempDir other;
  ::chmod(other.path().c_str(), 0777);
  // ready tells the parent that the lock and the socket are in place; done keeps the holder alive
  // until the parent closes its end. Each process closes the ends it does not use, or a read would
  // never see the end of the pipe.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::syscall(SYS_setgid, kStranger) != 0 || ::syscall(SYS_setuid, kStranger) != 0) ::_exit(3);
    int lock = ::open((other / "com.example.app.lock").c_str(), O_CREAT | O_RDWR, 0666);
    // The lock lasts as long as the holder keeps this descriptor open. While it is held, our later
    // start cannot become primary and has to turn to the socket.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(4);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (other / "com.example.app.sock").c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(5);
    ::chmod(addr.sun_path, 0777);
    (void)!::write(ready[1], "r", 1);
    // Nothing is ever written to done: the read returns once the parent closes the writing end,
    // and the holder exits.
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  // If the holder fails before it is ready, its end of the pipe closes and the read returns 0, so
  // the test fails here rather than waiting forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The folder is ours (the stranger only wrote into it).
  auto later = SingleInstance::acquire_in(other.path(), "com.example.app", {{"/bin/app", "halvex://oauth/x"}, "/"},
                                          [](SecondStart) {});
  ::close(done[1]);
  ::close(ready[0]);
  // The holder is released and reaped before the result is checked, so a failing check leaves no
  // process behind.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, "The instance socket belongs to another user");
}

TEST(DeepLinks, TakesOnlyOneUrlOfAConfiguredScheme) {
  const json::Json settings = {{"desktop", {{"schemes", {"halvex"}}}}};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> taken;
  };
  // A URL is taken only as the single argument after the program: a flag in front of it is enough
  // to refuse. The scheme must match as a whole, so halvexx fails, but its case does not matter,
  // and the URL is kept in its parsed, lower-case form.
  const Case cases[] = {
      {{"/bin/halvex"}, std::nullopt},
      {{"/bin/halvex", "halvex://oauth/callback?code=1"}, "halvex://oauth/callback?code=1"},
      {{"/bin/halvex", "HALVEX://oauth/x"}, "halvex://oauth/x"},
      {{"/bin/halvex", "https://example.com/oauth"}, std::nullopt},
      {{"/bin/halvex", "not a url"}, std::nullopt},
      {{"/bin/halvex", "halvexx://oauth"}, std::nullopt},
      {{"/bin/halvex", "--flag", "halvex://oauth/x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so current() shows what this case took and nothing left over
    // from the one before.
    DeepLinkState state(&settings);
    EXPECT_EQ(state.take_from_args(c.args), c.taken) << c.args.back();
    EXPECT_EQ(state.current(), c.taken ? std::vector<std::string>{*c.taken} : std::vector<std::string>{});
  }
  DeepLinkState state(&settings);
  state.take_from_args({"/bin/halvex", "halvex://oauth/first"});
  state.take_from_args({"/bin/halvex", "halvex://oauth/second"});
  // A later URL replaces the earlier one; they do not pile up.
  EXPECT_EQ(state.current(), std::vector<std::string>{"halvex://oauth/second"});

  // Without settings no scheme is configured, so even a well-formed URL is left alone.
  DeepLinkState unconfigured(nullptr);
  EXPECT_FALSE(unconfigured.configured());
  EXPECT_FALSE(unconfigured.take_from_args({"/bin/halvex", "halvex://oauth/x"}));
}

TEST(DeepLinks, RegistersTheSchemeWithTheDesktop) {
  test::FakeHome home;
  // The list already names another handler for the scheme, between entries that have nothing to do
  // with it. Registration must replace that one line and keep the others and their order.
  test::write_file(home.home() / ".config/mimeapps.list",
                   "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                   "x-scheme-handler/halvex=old.desktop\ntext/html=browser.desktop\n");
  auto reg = register_desktop_scheme("halvex", "Halvex", "/opt/Hal vex/bin/halvex");
  ASSERT_TRUE(reg) << reg.error().text;
  EXPECT_EQ(reg->desktop_file, home.data_home() / "applications/halvex-url-handler.desktop");
  std::string desktop = test::read_file(reg->desktop_file);
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/halvex;\n"), std::string::npos) << desktop;
  // The path contains a space and so must be quoted, while %u, which the desktop replaces with the
  // URL, stays outside the quotes.
  EXPECT_NE(desktop.find("Exec=\"/opt/Hal vex/bin/halvex\" %u\n"), std::string::npos) << desktop;
  EXPECT_EQ(test::read_file(home.home() / ".config/mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/halvex=halvex-url-handler.desktop\ntext/html=browser.desktop\n");
  // Written again at the next start, with the same result.
  ASSERT_TRUE(register_desktop_scheme("halvex", "Halvex", "/opt/Hal vex/bin/halvex"));
  EXPECT_EQ(test::read_file(reg->desktop_file), desktop);

  // A file where the applications folder belongs: the registration fails.
  std::filesystem::remove_all(home.data_home() / "applications");
  test::write_file(home.data_home() / "applications", "");
  auto refused = register_desktop_scheme("halvex", "Halvex", "/bin/halvex");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("Failed to register the halvex URL scheme: ")) << refused.error().text;
}

TEST(DeepLinks, QuotesTheProgramPathForTheExecLine) {
  // A dollar sign or quote gets two backslashes in the file, since the Exec value is unescaped
  // once as a string and once more as a quoted argument: /a b/$x becomes "/a b/\\$x". A percent
  // sign is doubled because a single one starts a field code such as %u.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/halvex", "\"/usr/bin/halvex\""},
      {"/a b/$x", "\"/a b/\\\\$x\""},
      {"/100%/h", "\"/100%%/h\""},
      {"/q\"uote", "\"/q\\\\\"uote\""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(desktop_exec_quote(in), out) << in;
}

}  // namespace
}  // namespace hx::shell
