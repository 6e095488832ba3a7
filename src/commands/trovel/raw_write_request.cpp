#include "commands/trovel/raw_write_request.h"

#include <fmt/format.h>

#include "core/percent.h"
#include "core/utf8.h"

namespace hx::commands {
namespace {

constexpr std::string_view kNotAStr = "failed to convert header to a str";

bool header_bytes_ok(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// The description of the first ill-formed UTF-8 sequence in `s`, or
// empty when they are well-formed.
std::string utf8_error_text(std::string_view s) {
  const auto fault = utf8::first_fault(s);
  if (!fault) return {};
  if (fault->length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->index);
}

// Parses an unsigned 64-bit decimal with an optional leading "+". Kept out of
// line: inlined into its caller, g++ 12 takes the header text moved out of
// its result for uninitialised.
[[gnu::noinline]] Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return fail("number too large to fit in target type");
  return value;
}

const std::string* find_request_header(const Invocation& request, std::string_view name) {
  const auto& headers = request.request_headers();
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

// The header's percent-decoded text:
//   absent                          "Missing <name> header."
//   a byte other than tab, 0x20-0x7E "Invalid <name> header: failed to convert header to a str"
//   decoded bytes not UTF-8         "Invalid <name> header: invalid utf-8 sequence of N bytes from index I"
//                                   (or "incomplete utf-8 byte sequence from index I")
// Each "%" with two hexadecimal digits becomes that byte; any other "%" and
// every "+" stay as they are. Nothing is trimmed.
Result<std::string> read_request_header(const Invocation& request, std::string_view name) {
  const std::string* value = find_request_header(request, name);
  if (!value) return fail(fmt::format("Missing {} header.", name));
  if (!header_bytes_ok(*value)) return fail(fmt::format("Invalid {} header: {}", name, kNotAStr));
  std::string decoded = percent_decode_lenient(*value);
  if (auto bad = utf8_error_text(decoded); !bad.empty()) return fail(fmt::format("Invalid {} header: {}", name, bad));
  return decoded;
}

}  // namespace

Result<std::string> read_plain_header(const Invocation& request, std::string_view name, std::string_view label) {
  const std::string* value = find_request_header(request, name);
  if (!value) return fail(fmt::format("Missing {} header.", name));
  if (!header_bytes_ok(*value)) return fail(fmt::format("Invalid {} header: {}", label, kNotAStr));
  return *value;
}

Result<RawWriteRequest> parse_raw_write_request(const Invocation& request) {
  // The headers first, whatever the body: a keyed call carries them too.
  const RawBody* raw = request.raw();
  RawWriteRequest out;
  out.project_id = HX_TRY(read_request_header(request, "x-trovel-project-id"));
  out.file_name = HX_TRY(read_request_header(request, "x-trovel-file-name"));
  const auto position = HX_TRY(read_request_header(request, "x-trovel-position"));
  auto parsed = parse_u64(position);
  if (!parsed) return fail(parsed.error().context("Invalid x-trovel-position header: "));
  out.position = *parsed;
  if (!raw) return fail("Expected a raw binary request body.");
  out.body = std::span<const std::uint8_t>(raw->bytes.data(), raw->bytes.size());
  if (raw->pending) out.unread = &raw->pending;
  return out;
}

}  // namespace hx::commands
