#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/shell/deep_link.h"
#include "platform/shell/single_instance.h"
#include "support/test_support.h"

namespace hx::shell {
namespace {

class Received {
 public:
  void add(SecondStart s) {
    std::lock_guard lock(mutex_);
    starts_.push_back(std::move(s));
    cv_.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return starts_.size() >= n; });
  }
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
    ASSERT_EQ(::write(fd, "{\"args\":[1]}", 12), 12);
    ::shutdown(fd, SHUT_WR);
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
  EXPECT_EQ(received.all().size(), 2u);
}

TEST(DeepLinks, TakesOnlyOneUrlOfAConfiguredScheme) {
  const json::Json settings = {{"desktop", {{"schemes", {"halvex"}}}}};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> taken;
  };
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
    DeepLinkState state(&settings);
    EXPECT_EQ(state.take_from_args(c.args), c.taken) << c.args.back();
    EXPECT_EQ(state.current(), c.taken ? std::vector<std::string>{*c.taken} : std::vector<std::string>{});
  }
  DeepLinkState state(&settings);
  state.take_from_args({"/bin/halvex", "halvex://oauth/first"});
  state.take_from_args({"/bin/halvex", "halvex://oauth/second"});
  EXPECT_EQ(state.current(), std::vector<std::string>{"halvex://oauth/second"});

  DeepLinkState unconfigured(nullptr);
  EXPECT_FALSE(unconfigured.configured());
  EXPECT_FALSE(unconfigured.take_from_args({"/bin/halvex", "halvex://oauth/x"}));
}

TEST(DeepLinks, RegistersTheSchemeWithTheDesktop) {
  test::FakeHome home;
  test::write_file(home.home() / ".config/mimeapps.list",
                   "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                   "x-scheme-handler/halvex=old.desktop\ntext/html=browser.desktop\n");
  auto reg = register_desktop_scheme("halvex", "Halvex", "/opt/Hal vex/bin/halvex");
  ASSERT_TRUE(reg) << reg.error().text;
  EXPECT_EQ(reg->desktop_file, home.data_home() / "applications/halvex-url-handler.desktop");
  std::string desktop = test::read_file(reg->desktop_file);
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/halvex;\n"), std::string::npos) << desktop;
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
