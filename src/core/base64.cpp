/*
 * Encodes bytes as Base64 by splitting each 3-byte group into two 12-bit halves and looking up two
 * characters for each in a table built at compile time.
 */
#include "core/base64.h"

#include <array>

namespace hx {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group, so each 3-byte group costs
// two table reads.
struct PairTable {
  std::array<char, 4096 * 2> chars{};
  constexpr PairTable() {
    // Entry i holds the characters for its upper and lower six bits: 1238 is 19 * 64 + 22, giving
    // "TW".
    for (int i = 0; i < 4096; ++i) {
      chars[static_cast<std::size_t>(i) * 2] = kAlphabet[i >> 6];
      chars[static_cast<std::size_t>(i) * 2 + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs{};

// Appends the encoding of `bytes` to `out`.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // Sized once, padding included, since the code below writes through a raw pointer.
  out.resize(start + base64_encoded_size(n));
  char* dst = out.data() + start;
  const std::uint8_t* src = bytes.data();
  const char* pairs = kPairs.chars.data();

  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E; its halves 0x4D6 and 0x16E give "TW" and "Fu".
    const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    const char* hi = pairs + (v >> 12) * 2;
    const char* lo = pairs + (v & 0xFFF) * 2;
    dst[0] = hi[0];
    dst[1] = hi[1];
    dst[2] = lo[0];
    dst[3] = lo[1];
    dst += 4;
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    // One byte fills two characters, the second padded with zero bits: "M" becomes "TQ==".
    const std::uint32_t v = std::uint32_t{src[i]} << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (rest == 2) {
    // Two bytes fill three characters: "Ma" becomes "TWE=".
    const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

}  // namespace hx
