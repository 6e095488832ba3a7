#pragma once
// HTTPS GET requests of the updater, over libcurl.
//
// Only https is spoken (redirects too, at most 10); the peer's certificate
// and host name are always checked, against the system's trust store or the
// request's own CA file. A connection that stalls (under one byte a second
// for a minute) is given up.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace hx::infra::update {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  HeaderList headers;
  // PEM file of the certificates to trust instead of the system store; empty
  // for the system store.
  std::string ca_file;
};

// The final response's status line and the headers the updater reads.
struct HttpHead {
  long status = 0;
  // The status code with its reason phrase ("404 Not Found").
  std::string status_text;
  // `Content-Length`, when present and readable ("+"? digits).
  std::optional<std::uint64_t> content_length;
};

struct HttpHandlers {
  // Called once, before the first body chunk (or at the end for an empty
  // body); an error ends the request with that error.
  std::function<Status(const HttpHead&)> on_head;
  // Called for every chunk of the body as it arrives; an error ends the
  // request with that error.
  std::function<Status(std::span<const std::uint8_t>)> on_chunk;
};

// Sends the GET and streams the answer to the handlers. A transport failure
// is "error sending request for url (<url>): <reason>".
Result<HttpHead> http_get(const HttpRequest& request, const HttpHandlers& handlers);

// The status code with its standard reason phrase ("204 No Content").
std::string status_text(long status);

}  // namespace hx::infra::update
