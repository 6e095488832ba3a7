#pragma once
// Hex digits and percent-encoded text ("%2F" for "/") as addresses carry them.

#include <optional>
#include <string>
#include <string_view>

namespace hx {

// The value of one hex digit (either case), -1 for any other character.
int hex_digit_value(char c);

// The text with every "%XY" replaced by the byte 0xXY; nullopt when a "%" is
// not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// The same, but a "%" that does not start a valid escape stays as it is.
std::string percent_decode_lenient(std::string_view text);

}  // namespace hx
