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
};

// The header's percent-decoded text:
//   absent                          "Missing <name> header."
//   a byte other than tab, 0x20-0x7E "Invalid <name> header: failed to convert header to a str"
//   decoded bytes not UTF-8         "Invalid <name> header: invalid utf-8 sequence of N bytes from index I"
//                                   (or "incomplete utf-8 byte sequence from index I")
// Each "%" with two hexadecimal digits becomes that byte; any other "%" and
// every "+" stay as they are. Nothing is trimmed.
Result<std::string> read_request_header(const RawBody& request, std::string_view name);

// The three headers in order, the position as an unsigned 64-bit decimal
// (optional leading "+"), then the raw body. `raw` is null for a call that
// carried a JSON argument object ("Expected a raw binary request body.").
Result<RawWriteRequest> parse_raw_write_request(const RawBody* raw);

// The header's value as sent, checked only for bytes a header may carry.
Result<std::string> read_plain_header(const RawBody& request, std::string_view name, std::string_view label);

// The description of the first ill-formed UTF-8 sequence in `bytes`, or
// empty when they are well-formed.
std::string utf8_error_text(std::string_view bytes);

// Parses an unsigned 64-bit decimal with an optional leading "+".
Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace hx::commands
