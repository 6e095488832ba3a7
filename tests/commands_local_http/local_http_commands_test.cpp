// The URL and port commands read what the local server's start recorded.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/router.h"
#include "mcp/http/local_server.h"
#include "support/test_support.h"

namespace hx::commands {
namespace {

// Routes a command without arguments and hands back its reply. The responder writes into a local
// through a reference, so the command must answer before route_command returns; if it has not, the
// caller gets the error "<no answer>". The table is built once and shared by all calls.
Reply run(const Context& context, std::string command) {
  static const CommandTable table = command_table();
  std::optional<Reply> got;
  Invocation inv;
  inv.command = std::move(command);
  inv.body = json::Json::object();
  inv.responder = Responder([&](Reply r) { got = std::move(r); });
  EXPECT_TRUE(route_command(table, context, std::move(inv)));
  return got ? std::move(*got) : fail("<no answer>");
}

TEST(LocalHttpCommands, FailWithTheirTextsWhenTheServerDidNotStart) {
  // The port is taken, so the start fails and no handle is registered.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one, and getsockname then writes the chosen number
  // into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  mcp::LocalHttpServerConfig config;
  config.port = ntohs(addr.sin_port);
  // The socket must stay open until this start has failed; closing it earlier would free the port.
  ASSERT_FALSE(mcp::start_local_http_server(std::move(config)));
  ::close(sock);

  Router router(command_table());
  auto url = run(router.context(), "get_halvex_mcp_http_url");
  ASSERT_FALSE(url);
  EXPECT_EQ(
      url.error().text,
      "Local HTTP server is unavailable. Check whether another app is using the Trovel port, then restart Trovel.");
  // The two commands report the same condition with different texts, so each is checked on its
  // own.
  auto port = run(router.context(), "get_halvex_local_http_port");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text, "Local HTTP server is unavailable. Restart Trovel before opening Studio.");
}

TEST(LocalHttpCommands, AnswerTheRecordedUrlAndPort) {
  test::FakeHome home;
  mcp::LocalHttpServerConfig config;  // port 0: the bound port is read back
  auto handle = mcp::start_local_http_server(std::move(config));
  ASSERT_TRUE(handle) << handle.error().text;
  Router router(command_table());
  // The commands find the handle through the router's context, so it has to be managed before they
  // run.
  router.manage(std::make_shared<mcp::McpHttpServerHandle>(*handle));

  auto url = run(router.context(), "get_halvex_mcp_http_url");
  ASSERT_TRUE(url) << url.error().text;
  // The URL is a JSON string, hence the quotes in the expected text, while the port below is a
  // JSON number.
  EXPECT_EQ(url->text(), fmt::format("\"http://127.0.0.1:{}/mcp\"", handle->port));
  auto port = run(router.context(), "get_halvex_local_http_port");
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_EQ(port->json(), json::Json(handle->port));
  handle->shutdown();
  // What the start recorded is answered even after the server is gone.
  EXPECT_TRUE(run(router.context(), "get_halvex_local_http_port"));
}

}  // namespace
}  // namespace hx::commands
