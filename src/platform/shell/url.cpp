/*
 * Splits an absolute URL from left to right into scheme, authority and rest, then joins the pieces
 * again into href. The web schemes take a more lenient path through the slashes and a stricter one
 * through the host check. The first check that fails ends the parse with its message. Nothing is
 * percent-decoded, and dot segments and default ports are kept as written.
 */
#include "platform/shell/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/ascii.h"

namespace hx::shell {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  // Leading and trailing blanks and control characters are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);

  std::size_t colon = text.find(':');
  // Any valid name before the first colon counts as a scheme, so "localhost:3000" parses with
  // scheme "localhost", no host and rest "3000".
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return fail("relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = text[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return fail("relative URL without a base");
  }
  Url url;
  url.scheme = ascii_lower(text.substr(0, colon));
  std::string_view after = text.substr(colon + 1);
  const bool special = is_special(url.scheme);

  bool has_authority = after.starts_with("//");
  if (special && !has_authority) {
    // Web schemes always carry an authority; stray slashes are forgiven.
    has_authority = true;
  }
  if (!has_authority) {
    url.rest = std::string(after);
    url.href = url.scheme + ":" + url.rest;
    return url;
  }
  if (special) {
    // Web schemes forgive stray or missing slashes before the host.
    while (!after.empty() && (after.front() == '/' || after.front() == '\\')) after.remove_prefix(1);
  } else {
    after.remove_prefix(2);
  }
  std::size_t end = after.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = after.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  // The last "@" counts, so a user part that contains one can't pass for the host. The user part
  // is left out of host but stays in href.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled before the search for a port, because the address has colons of its own:
  // "[::1]:8080" gives host "[::1]", brackets included, and port "8080".
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view inner = authority.substr(1, close - 1);
    if (inner.empty() || inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return fail("invalid IPv6 address");
    std::string_view after_host = authority.substr(close + 1);
    if (!after_host.empty()) {
      if (after_host.front() != ':') return fail("invalid IPv6 address");
      port = after_host.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text, so "80x" fails, as does 65536. A bare trailing colon
    // never gets here and leaves port unset.
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return fail("invalid port number");
    url.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty() && special && url.scheme != "file") return fail("empty host");
  if (!host.starts_with("[")) {
    // Catches what the split let through: "a:b:80" leaves "a:b" as host, and its colon is refused.
    // Other schemes may keep "%" in the host.
    for (unsigned char c : host)
      if (forbidden_host_char(c) && (special || c != '%')) return fail("invalid international domain name");
  }
  url.host = special ? ascii_lower(host) : std::string(host);
  url.rest = std::string(tail);
  if (special && url.rest.empty()) url.rest = "/";
  url.href = url.scheme + "://" + std::string(after.substr(0, end == std::string_view::npos ? after.size() : end));
  if (special) {
    // The host part of the text is written lower-cased as well.
    std::string auth(after.substr(0, end == std::string_view::npos ? after.size() : end));
    url.href = url.scheme + "://" + auth.substr(0, auth.size() - authority.size()) + ascii_lower(authority);
  }
  url.href += url.rest;
  return url;
}

}  // namespace hx::shell
