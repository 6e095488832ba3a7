/*
 * Turns a version text into its parts, writes them back and ranks two versions. Parsing runs once
 * from left to right: the number and dot readers share one position, moved past what they accept,
 * and the text after the patch number is cut at its first plus sign into pre-release and build
 * lists. Ranking relies on the parser's refusal of leading zeros, because numeric identifiers stay
 * strings and are compared by length first.
 */
#include "infra/update/version.h"

#include <fmt/format.h>

#include "core/ascii.h"

namespace hx::infra::update {
namespace {

bool is_ident_char(char c) { return is_ascii_alnum(c) || c == '-'; }
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return !s.empty();
}

// Reads one numeric component at `pos`.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, std::string_view what) {
  if (pos >= text.size()) return fail(fmt::format("unexpected end of input while parsing {} version number", what));
  if (!is_ascii_digit(text[pos]))
    return fail(fmt::format("unexpected character '{}' while parsing {} version number", text[pos], what));
  if (text[pos] == '0' && pos + 1 < text.size() && is_ascii_digit(text[pos + 1]))
    return fail(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t value = 0;
  while (pos < text.size() && is_ascii_digit(text[pos])) {
    auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, a digit of 5 gives exactly UINT64_MAX and passes, while a 6
    // lowers the limit to 1844674407370955160 and fails.
    if (value > (UINT64_MAX - digit) / 10)
      return fail(fmt::format("value of {} version number exceeds u64::MAX", what));
    value = value * 10 + digit;
    ++pos;
  }
  return value;
}

Status expect_dot(std::string_view text, std::size_t& pos, std::string_view after) {
  // `after` names the number just read, so "1.2" is reported as ending while the minor number was
  // parsed.
  if (pos >= text.size()) return fail(fmt::format("unexpected end of input while parsing {} version number", after));
  if (text[pos] != '.') return fail(fmt::format("unexpected character '{}' after {} version number", text[pos], after));
  ++pos;
  return ok();
}

// Splits dot-separated identifiers; numeric pre-release identifiers may not
// carry leading zeros.
Result<std::vector<std::string>> read_identifiers(std::string_view text, bool pre) {
  std::string_view what = pre ? "pre-release identifier" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty list, a doubled dot and a trailing one: for "rc." the search restarts at 3,
    // the length of the text, where substr still answers with an empty part.
    if (part.empty()) return fail(fmt::format("empty identifier segment in {}", what));
    for (char c : part)
      if (!is_ident_char(c)) return fail(fmt::format("unexpected character '{}' in {}", c, what));
    if (pre && all_digits(part) && part.size() > 1 && part[0] == '0')
      return fail(fmt::format("invalid leading zero in {}", what));
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  // Working on the strings lets identifiers too large for 64 bits compare without conversion: "9"
  // is below "10" by length, "12" below "15" by character.
  if (an && bn) {
    // Neither has leading zeros, so the longer one is the greater number.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  Version v;
  std::size_t pos = 0;
  v.major = HX_TRY(read_number(text, pos, "major"));
  HX_TRY_STATUS(expect_dot(text, pos, "major"));
  v.minor = HX_TRY(read_number(text, pos, "minor"));
  HX_TRY_STATUS(expect_dot(text, pos, "minor"));
  v.patch = HX_TRY(read_number(text, pos, "patch"));
  if (pos == text.size()) return v;
  if (text[pos] != '-' && text[pos] != '+')
    return fail(fmt::format("unexpected character '{}' after patch version number", text[pos]));
  std::string_view rest = text.substr(pos);
  // For "-rc.1+5" the plus sits at 5, so the pre-release gets the four characters "rc.1" and the
  // build gets "5". A hyphen after the plus belongs to the build, which is why the first character
  // decides whether there is a pre-release.
  std::size_t plus = rest.find('+');
  if (rest[0] == '-') {
    v.pre = HX_TRY(
        read_identifiers(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1), true));
  }
  if (plus != std::string_view::npos) v.build = HX_TRY(read_identifiers(rest.substr(plus + 1), false));
  return v;
}

std::string Version::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A release ranks above every pre-release of itself.
  if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i)
    if (auto c = compare_identifier(pre[i], other.pre[i]); c != 0) return c;
  // "rc" and "rc.1" agree in their shared part, so the sizes 1 and 2 rank "rc" lower.
  return pre.size() <=> other.pre.size();
}

}  // namespace hx::infra::update
