#pragma once
// The port of the local HTTP server and the Host values its MCP endpoint
// accepts. Both programs read the port the same way, so a port changed for
// the desktop program must be changed for halvex-mcp too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::mcp {

inline constexpr std::uint16_t kDefaultMcpHttpPort = 12742;
inline constexpr std::string_view kMcpPortVariable = "HALVEX_MCP_PORT";
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";

// A 16-bit decimal number: an optional single leading "+", then one or more
// ASCII digits and nothing else; 0 counts. Anything else (absent, empty,
// a sign alone, "-", blanks, other characters, above 65535) gives 12742.
std::uint16_t parse_mcp_http_port(std::optional<std::string_view> value);

// HALVEX_MCP_PORT read at each call; 12742 when unset or not a port.
std::uint16_t mcp_http_port();

// "127.0.0.1", "127.0.0.1:<port>", "localhost", "localhost:<port>", "::1".
std::vector<std::string> mcp_allowed_hosts(std::uint16_t port);

// "127.0.0.1:<port>".
std::string loopback_address_text(std::uint16_t port);

}  // namespace hx::mcp
