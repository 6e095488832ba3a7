/*
 * Decodes percent escapes in one pass, byte by byte, without checking that the result is valid
 * UTF-8. Both decoders share one escape test and differ only in what they do when it fails.
 */
#include "core/percent.h"

namespace hx {

namespace {

// The byte of the escape at `text[i]` ("%XY"), -1 when there is none.
int escape_at(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text: "%2" at its end gives -1.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = hex_digit_value(text[i + 1]);
  const int lo = hex_digit_value(text[i + 2]);
  // "%2F" gives 2 * 16 + 15 = 47.
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int byte = escape_at(text, i);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    // Decoded bytes are not scanned again, so "%252F" becomes "%2F".
    i += 2;
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = escape_at(text, i);
    if (byte < 0) {
      // Only this character is passed over, so "%%41" becomes "%A".
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

}  // namespace hx
