/*
 * Parses semantic version text into a Semver and prints process failure kinds for debugging.
 * Semver::parse peels the text from its tail: build metadata first, then the pre-release, and what
 * remains must be three dotted numbers. The two helpers check one piece each, and the first
 * failing piece decides the error returned.
 */
#include "platform/shell/app.h"

#include <charconv>

#include <fmt/format.h>

namespace hx::shell {

std::string debug_name(ProcessFailedKind kind) { return fmt::format("ProcessFailedKind({})", static_cast<int>(kind)); }

namespace {

Result<std::uint64_t> version_number(std::string_view part, std::string_view which) {
  if (part.empty()) return fail(fmt::format("unexpected end of input while parsing {} version number", which));
  // "0" passes, while "01" is refused.
  if (part.size() > 1 && part[0] == '0') return fail(fmt::format("invalid leading zero in {} version number", which));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec == std::errc::result_out_of_range)
    return fail(fmt::format("value of {} version number exceeds u64::MAX", which));
  // from_chars stops at the first character that is not a digit, so "1x" parses as 1 and is caught
  // by `p` falling short of the end.
  if (ec != std::errc() || p != part.data() + part.size())
    return fail(fmt::format("unexpected character in {} version number", which));
  return v;
}

bool identifiers_ok(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // `<=` lets a trailing dot count: for "a." the last round starts at 2, the size, and finds an
  // empty identifier.
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

Result<Semver> Semver::parse(std::string_view text) {
  Semver v;
  std::string_view rest = text;
  // The '+' must be cut before '-' is searched, since build metadata may hold hyphens: "1.2.3+a-b"
  // has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!identifiers_ok(v.build)) return fail("unexpected character in build metadata");
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!identifiers_ok(v.pre)) return fail("unexpected character in pre-release version");
    rest = rest.substr(0, dash);
  }
  auto d1 = rest.find('.');
  if (d1 == std::string_view::npos) {
    // Parsed just for its error, so a bad major number is reported ahead of the missing minor one.
    HX_TRY(version_number(rest, "major"));
    return fail("unexpected end of input while parsing minor version number");
  }
  auto d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) {
    HX_TRY(version_number(rest.substr(0, d1), "major"));
    HX_TRY(version_number(rest.substr(d1 + 1), "minor"));
    return fail("unexpected end of input while parsing patch version number");
  }
  v.major = HX_TRY(version_number(rest.substr(0, d1), "major"));
  v.minor = HX_TRY(version_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor"));
  v.patch = HX_TRY(version_number(rest.substr(d2 + 1), "patch"));
  return v;
}

}  // namespace hx::shell
