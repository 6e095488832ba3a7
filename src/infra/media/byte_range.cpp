/*
 * Turns a Range header and a file size into one decision: absent, satisfiable with a span, or
 * unsatisfiable. The header is screened for odd characters, its unit is checked, and each
 * comma-separated part is resolved to inclusive byte positions. One bad part or one overlap
 * refuses the whole set, though only the first span is returned.
 */
#include "infra/media/byte_range.h"

#include <limits>
#include <vector>

#include "core/ascii.h"

namespace hx::infra {
namespace {

bool usable_header(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only; a value past the 64-bit range saturates.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The bound is tested before multiplying, so n never wraps; once at kMax it stays there for
    // every further digit.
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return n;
}

// One "first-last" part of a Range header resolved against the size; nullopt
// when unsatisfiable or malformed.
std::optional<ByteSpan> resolve(std::string_view part, std::uint64_t size) {
  const auto dash = part.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view head = part.substr(0, dash), tail = part.substr(dash + 1);
  if (head.empty()) {
    auto n = number(tail);
    // For 1000 bytes, "-200" gives 800-999, while "-0" and "-1500" are refused.
    if (!n || *n == 0 || *n > size) return std::nullopt;
    return ByteSpan{size - *n, size - 1};
  }
  auto first = number(head);
  if (!first) return std::nullopt;
  std::uint64_t last = size - 1;
  if (!tail.empty()) {
    auto l = number(tail);
    if (!l) return std::nullopt;
    // An end past the file is cut to its last byte: "900-5000" of 1000 bytes gives 900-999.
    if (*l < last) last = *l;
  }
  if (*first > last) return std::nullopt;
  return ByteSpan{*first, last};
}

}  // namespace

RangeDecision decide_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header || !usable_header(*header)) return {};
  const RangeDecision unsatisfiable{RangeKind::Unsatisfiable, {}};
  // Must come before resolve, where size - 1 would wrap for an empty file.
  if (size == 0) return unsatisfiable;
  std::string_view value = trim(*header);
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || !ascii_iequals(trim(value.substr(0, eq)), "bytes")) return unsatisfiable;
  value.remove_prefix(eq + 1);
  std::vector<ByteSpan> spans;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view part = trim(value.substr(0, comma));
    // Empty list items are skipped, so "0-1,,5-6" has two parts.
    if (!part.empty()) {
      auto span = resolve(part, size);
      if (!span) return unsatisfiable;
      spans.push_back(*span);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (spans.empty()) return unsatisfiable;
  for (std::size_t i = 0; i < spans.size(); ++i)
    for (std::size_t j = i + 1; j < spans.size(); ++j)
      if (spans[i].first <= spans[j].last && spans[j].first <= spans[i].last) return unsatisfiable;
  return {RangeKind::Satisfiable, spans.front()};
}

}  // namespace hx::infra
