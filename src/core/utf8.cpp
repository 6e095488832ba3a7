#include "core/utf8.h"

#include <cstdint>

namespace hx::utf8 {
namespace {

// Length of the well-formed sequence that starts at `i`, or 0 with `bad` set
// to the length of the maximal ill-formed subpart to replace (`cut` tells
// that the bytes ended inside a sequence that could still be completed).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad, bool& cut) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  bad = 1;
  cut = false;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      cut = true;
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::optional<Fault> first_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    bool cut = false;
    const std::size_t n = sequence_length(bytes, i, bad, cut);
    if (n == 0) return Fault{i, cut ? 0 : bad};
    i += n;
  }
  return std::nullopt;
}

bool valid(std::string_view bytes) { return !first_fault(bytes); }

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    bool cut = false;
    const std::size_t n = sequence_length(bytes, i, bad, cut);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace hx::utf8
