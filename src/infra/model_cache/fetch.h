#pragma once
// GET requests of the model cache, over libcurl.
//
// Addresses must be https, or http to a loopback host (127.0.0.0/8,
// localhost, [::1]); every redirect hop is checked by the same rule, and at
// most 10 are followed. Certificates and host names are always verified. A
// request gives up after 30 s without a connection, and when no byte has
// arrived for 30 s; a long transfer that keeps receiving is not cut off.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"

namespace hx::infra::model_cache {

// The final response's status and declared body length.
struct FetchHead {
  long status = 0;
  std::string status_text;  // "404 Not Found"
  std::optional<std::uint64_t> content_length;
};

struct FetchHandlers {
  // Called once, before the first body chunk (or after the end of an empty
  // body); an error ends the request with that error.
  std::function<Status(const FetchHead&)> on_head;
  // Called for every chunk of the body; an error ends the request with it.
  std::function<Status(std::span<const std::uint8_t>)> on_chunk;
};

enum class FetchFailure {
  Client,       // the address is refused or no transfer could be started
  Transport,    // no answer: connection, TLS, redirects
  Interrupted,  // the answer started but its body broke off
  Handler,      // one of the handlers ended the request
};

struct FetchError {
  FetchFailure kind;
  std::string text;
  // The handler's own error kind, for Handler.
  ErrorKind handler_kind = ErrorKind::internal;

  // A refused address is invalid_input, a failed or broken-off transfer io,
  // a handler's error its own kind.
  Error to_error() const {
    switch (kind) {
      case FetchFailure::Client: return Error(ErrorKind::invalid_input, text);
      case FetchFailure::Transport:
      case FetchFailure::Interrupted: return Error(ErrorKind::io, text);
      case FetchFailure::Handler: return Error(handler_kind, text);
    }
    return Error(text);
  }
};

std::expected<FetchHead, FetchError> fetch(const std::string& url, const FetchHandlers& handlers);

// Whether the model cache may talk to `url`: https, or http to a loopback host.
Status check_fetch_address(const std::string& url);

}  // namespace hx::infra::model_cache
