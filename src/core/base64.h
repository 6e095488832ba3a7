#pragma once
// Standard Base64 (the RFC 4648 alphabet with "+" and "/"), padded with "="
// to a multiple of four characters, on one line: n bytes give
// 4 × ceil(n / 3) characters.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace hx {

std::string base64_encode(std::span<const std::uint8_t> bytes);

inline std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace hx
