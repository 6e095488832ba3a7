#pragma once
// Reading the positioned raw writes: a raw body with the headers
// x-trovel-project-id, x-trovel-file-name and x-trovel-position, sent
// percent-encoded by the page.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commands/invocation.h"
#include "core/result.h"

namespace hx::commands {

struct RawWriteRequest {
  std::string project_id;
  std::string file_name;
  std::uint64_t position = 0;
  // The request's own bytes; valid while the invocation lives.
  std::span<const std::uint8_t> body;
  // The body still unread (a command that streams its body), else null.
  PendingBody* unread = nullptr;
};

// The three headers in order, the position as an unsigned 64-bit decimal
// (optional leading "+"), then the raw body. A call that carried a JSON
// argument object is read for its headers as well, and then answered
// "Expected a raw binary request body.".
Result<RawWriteRequest> parse_raw_write_request(const Invocation& request);

// The header's value as sent, checked only for bytes a header may carry.
Result<std::string> read_plain_header(const Invocation& request, std::string_view name, std::string_view label);

}  // namespace hx::commands
