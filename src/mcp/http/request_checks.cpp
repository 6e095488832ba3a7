/*
 * Decides whether a request may go on, from its Host and Origin headers alone. An empty result
 * means the request passes; otherwise the Refusal holds the status and text to send. The Host
 * header and the allowed entries go through the same parser, so both sides are compared in the
 * same lowered, bracket-free form.
 */
#include "mcp/http/request_checks.h"

#include <algorithm>

#include "core/ascii.h"
#include "mcp/http/studio_import_rules.h"

namespace hx::mcp {
namespace {

// Checks digits and length but not the range. Ports are later compared as text, so 080 does not
// match 80.
bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// Letters, digits and the characters a registered name or an IPv4 address may hold.
bool is_host_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::optional<HostValue> parse_host_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  HostValue out;
  std::string_view rest;
  if (value.front() == '[') {
    auto close = value.find(']');
    // A close at index 1 means empty brackets, "[]", which name no host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    std::string_view inner = value.substr(1, close - 1);
    bool ok =
        std::all_of(inner.begin(), inner.end(), [](char c) { return is_ascii_hex_digit(c) || c == ':' || c == '.'; });
    if (!ok) return std::nullopt;
    out.host = ascii_lower(inner);
    rest = value.substr(close + 1);
  } else {
    auto colon = value.find(':');
    std::string_view host = value.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
    out.host = ascii_lower(host);
    // The colon stays in rest, so "localhost:" is seen as a port that lacks digits and is refused
    // below.
    rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || !is_port(rest.substr(1))) return std::nullopt;
    out.port = std::string(rest.substr(1));
  }
  return out;
}

}  // namespace

std::optional<Refusal> check_host(std::optional<std::string_view> header, const std::vector<std::string>& allowed) {
  if (!header) return Refusal{400, std::string(kMissingHostText)};
  if (!is_visible_ascii(*header)) return Refusal{400, std::string(kInvalidHostEncodingText)};
  auto asked = parse_host_value(*header);
  if (!asked) return Refusal{400, std::string(kInvalidHostText)};
  // With the entry "::1", a header of "[::1]:12742" passes: its brackets are gone after parsing,
  // and the entry names no port. An entry that cannot be parsed is skipped and the next one tried.
  for (const auto& text : allowed) {
    // An IPv6 address without brackets is one host, not a host and a port.
    std::optional<HostValue> value = text.find(':') != text.rfind(':')
                                         ? std::optional<HostValue>(HostValue{ascii_lower(text), std::nullopt})
                                         : parse_host_value(text);
    if (!value || value->host != asked->host) continue;
    if (!value->port || value->port == asked->port) return std::nullopt;
  }
  return Refusal{403, std::string(kHostNotAllowedText)};
}

std::optional<Refusal> check_origin(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  if (is_visible_ascii(*header) && is_loopback_origin(*header)) return std::nullopt;
  return Refusal{403, std::string(kOriginNotAllowedText)};
}

}  // namespace hx::mcp
