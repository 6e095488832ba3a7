#pragma once
// The checks the MCP endpoint and the notice route make before any other
// work: the Host header against the allowed values (a guard against DNS
// rebinding) and the Origin header against loopback origins.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::mcp {

// A refused request: its status and its plain-text body.
struct Refusal {
  int status = 0;
  std::string text;
};

inline constexpr std::string_view kHostNotAllowedText = "Forbidden: Host header is not allowed";
inline constexpr std::string_view kMissingHostText = "Bad Request: missing Host header";
inline constexpr std::string_view kInvalidHostText = "Bad Request: Invalid Host header";
inline constexpr std::string_view kInvalidHostEncodingText = "Bad Request: Invalid Host header encoding";
inline constexpr std::string_view kOriginNotAllowedText = "Forbidden: Origin header is not allowed";

// A Host value read as a host (brackets of an IPv6 address removed, letters
// lowered) and an optional port. None for a malformed value.
struct HostValue {
  std::string host;
  std::optional<std::string> port;
};

// The Host header (absent when the request has none) against the allowed
// values: a value without a port accepts its host with any port or none, a
// value with a port accepts its host only with that port.
std::optional<Refusal> check_host(std::optional<std::string_view> header, const std::vector<std::string>& allowed);

// An Origin header that is present must be a loopback origin
// (`is_loopback_origin`); a request without one (not from a browser) passes.
std::optional<Refusal> check_origin(std::optional<std::string_view> header);

}  // namespace hx::mcp
