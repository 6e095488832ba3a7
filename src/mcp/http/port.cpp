/*
 * Turns the text of an environment variable into a port number, with the default port for text
 * that cannot be read as one, and builds the loopback address and Host texts for a given port.
 */
#include "mcp/http/port.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/utf8.h"

namespace hx::mcp {

std::uint16_t parse_mcp_http_port(std::optional<std::string_view> value) {
  if (!value) return kDefaultMcpHttpPort;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultMcpHttpPort;
  std::uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultMcpHttpPort;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the sum from wrapping: before this line it is at most 655359.
    // 65536 is rejected at its fifth digit, while 00080 passes and gives 80.
    if (number > 65535) return kDefaultMcpHttpPort;
  }
  return static_cast<std::uint16_t>(number);
}

std::uint16_t mcp_http_port() {
  const char* raw = std::getenv(std::string(kMcpPortVariable).c_str());
  if (!raw) return kDefaultMcpHttpPort;
  std::string_view text(raw);
  if (!utf8::valid(text)) return kDefaultMcpHttpPort;
  return parse_mcp_http_port(text);
}

std::vector<std::string> mcp_allowed_hosts(std::uint16_t port) {
  return {
      std::string(kLoopbackAddress),
      fmt::format("{}:{}", kLoopbackAddress, port),
      "localhost",
      fmt::format("localhost:{}", port),
      "::1",
  };
}

std::string loopback_address_text(std::uint16_t port) { return fmt::format("{}:{}", kLoopbackAddress, port); }

}  // namespace hx::mcp
