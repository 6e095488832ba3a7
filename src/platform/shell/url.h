#pragma once
// Absolute URLs, parsed the way a browser does for the parts this program
// looks at: the scheme (lower-cased), the host (lower-cased for the web
// schemes http, https, ws, wss, ftp and file), the port and the rest. Used to
// judge navigations, deep links handed over by a second start, and the
// built-in development address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hx::shell {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::optional<std::string> host;    // present when the URL has an authority
  std::optional<std::uint16_t> port;  // present when given explicitly
  std::string rest;                   // path, query and fragment as written
  std::string href;                   // the whole text with its scheme lower-cased

  // Fails with "relative URL without a base", "empty host",
  // "invalid port number", "invalid IPv6 address" or
  // "invalid international domain name".
  static Result<Url> parse(std::string_view text);
};

}  // namespace hx::shell
