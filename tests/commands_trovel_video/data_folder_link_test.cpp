// The commands that write into a project's data folder, and the route that
// serves the web editor from it, work through the folder opened without
// following a link: with a link in place of `data` pointing at a folder
// outside the project, each is refused with one sentence and the folder
// behind the link is neither read nor changed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/http/local_server.h"
#include "support/routed_call.h"
#include "support/test_support.h"
#include "video_ffmpeg_remux/media_fixtures.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
using hx::test::call_command;
using hx::test::error_of;
using hx::test::media::fixtures;

constexpr const char* kProject = "p-linked-data";
constexpr const char* kRefused = "Refusing a link in place of the project's data folder.";

// One GET on the loopback server, the connection closed after the answer:
// "<status> <body>", the body cut at 200 bytes.
std::string http_get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return "no connection";
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return "no answer: " + got;
  return got.substr(9, 3) + " " + got.substr(head_end + 4, 200);
}

// Every entry below `folder`, a file with its size and a hash of its bytes.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string seen = "<folder>";
    if (entry.is_regular_file()) {
      const std::string bytes = hx::test::read_file(entry.path());
      seen = fmt::format("{} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
    }
    files[fs::relative(entry.path(), folder).string()] = seen;
  }
  return files;
}

TEST(DataFolderLink, EveryWriterAndTheStudioImportRouteRefuseALinkInPlaceOfTheDataFolder) {
  hx::test::FakeHome home;
  const fs::path data = home.documents() / "Halvex" / "projects" / kProject / "data";
  const fs::path outside = home.home() / "elsewhere";
  // Someone's folder with a video and files of the names the writers use.
  const auto fill_outside = [&] {
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::copy_file(fixtures().av30, outside / "clip-trimmed.mp4");
    hx::test::write_file(outside / "trim_metadata.json", "someone's record");
    hx::test::write_file(outside / "trovel-studio-import.json", "someone's manifest");
  };
  fill_outside();
  fs::create_directories(data.parent_path());
  fs::create_directory_symlink(outside, data);
  const auto before = contents_of(outside);

  mcp::LocalHttpServerConfig config;
  config.new_session_server = [] { return std::make_shared<const mcp::ToolRouter>(); };
  auto server = mcp::start_local_http_server(std::move(config));
  ASSERT_TRUE(server) << server.error().text;
  const std::uint16_t port = server->port;

  struct Case {
    std::string writer;
    std::function<std::string()> run;  // the refusal text
  };
  const std::vector<Case> cases = {
      {"extract_trovel_segment_to_project_data",
       [] {
         return error_of(call_command(
             "extract_trovel_segment_to_project_data",
             {{"projectId", kProject}, {"filePath", fixtures().av30.string()}, {"startTime", 0}, {"endTime", 4}}));
       }},
      {"extract_trovel_studio_clip",
       [] {
         return error_of(
             call_command("extract_trovel_studio_clip", {{"projectId", kProject}, {"startSec", 12}, {"endSec", 14}}));
       }},
      {"extract_trovel_studio_thumbnails",
       [] {
         return error_of(call_command("extract_trovel_studio_thumbnails",
                                      {{"projectId", kProject}, {"videoFileName", "clip-trimmed.mp4"}}));
       }},
      {"stage_trovel_studio_import",
       [] {
         return error_of(call_command("stage_trovel_studio_import", {{"projectId", kProject},
                                                                     {"manifestFileName", "trovel-studio-import.json"},
                                                                     {"videoFileName", "clip-trimmed.mp4"},
                                                                     {"manifestContents", "{}"}}));
       }},
      {"GET /studio-import/…/clip-trimmed.mp4",
       [port] { return http_get(port, fmt::format("/studio-import/{}/clip-trimmed.mp4", kProject)); }},
      {"GET /studio-import/…/trovel-studio-import.json",
       [port] { return http_get(port, fmt::format("/studio-import/{}/trovel-studio-import.json", kProject)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    fill_outside();
    const std::string answer = c.run();
    if (c.writer.starts_with("GET "))
      EXPECT_EQ(answer, std::string("404 ") + kRefused);
    else
      EXPECT_EQ(answer, kRefused);
    EXPECT_EQ(contents_of(outside), before) << "nothing made, changed or removed behind the link";
    EXPECT_TRUE(fs::is_symlink(data));
  }
  server->shutdown();
}

}  // namespace
}  // namespace hx::commands
