/*
 * Reads the update server's JSON answer into a release, picks the download that fits this build
 * and rewrites the publication date for display. Reading stops at the first member that is missing
 * or malformed, and that error becomes the result. Choosing works on the finished release with an
 * ordered list of platform keys, so the order in which the keys are built is the order of
 * preference.
 */
#include "infra/update/release.h"

#include <fmt/format.h>

#include "core/json.h"
#include "infra/update/endpoint.h"

namespace hx::infra::update {
namespace {

// Where the reader stopped for a record it could not read: the last
// character of the text that is not blank (1-based line and column).
std::string end_position(std::string_view text) {
  std::size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) last = text.empty() ? 0 : text.size() - 1;
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i <= last && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// The parsed URL serves as a check and for its error; the text is returned as the server wrote it.
Result<std::string> read_url(const json::Json& value) {
  auto text = HX_TRY(json::read<std::string>(value));
  auto parsed = parse_url(text);
  if (!parsed) return fail(parsed.error().context(json::invalid_value(value, "a URL") + ": "));
  return text;
}

Result<ReleaseDownload> read_download(const json::Json& value) {
  auto fields = HX_TRY(json::Fields::of(value, "struct ReleaseManifestPlatform"));
  ReleaseDownload d;
  const json::Json* url = fields.find("url");
  if (!url) return fail(json::missing_field("url"));
  d.url = HX_TRY(read_url(*url));
  d.signature = HX_TRY(fields.req<std::string>("signature"));
  d.size = HX_TRY(fields.opt<std::uint64_t>("size"));
  return d;
}

Result<Release> read_members(const json::Json& doc) {
  auto fields = HX_TRY(json::Fields::of(doc, "struct RemoteRelease"));
  Release r;
  auto version_text = HX_TRY(fields.req<std::string>("version"));
  r.version = HX_TRY(Version::parse(version_text));
  r.notes = HX_TRY(fields.opt<std::string>("notes"));
  if (auto date = HX_TRY(fields.opt<std::string>("pub_date"))) r.date = HX_TRY(display_date(*date));
  // A missing or null `platforms` leaves the member unset, which lets choose_download use the
  // top-level pair. An empty object still counts as present and does not.
  if (const json::Json* platforms = fields.find("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return fail(json::invalid_type(*platforms, "a map"));
    std::map<std::string, ReleaseDownload> entries;
    // One unreadable entry fails the whole release, even when it belongs to another platform.
    for (const auto& [key, entry] : platforms->items()) entries[key] = HX_TRY(read_download(entry));
    r.platforms = std::move(entries);
  }
  if (const json::Json* url = fields.find("url"); url && !url->is_null()) r.url = HX_TRY(read_url(*url));
  r.signature = HX_TRY(fields.opt<std::string>("signature"));
  r.size = HX_TRY(fields.opt<std::uint64_t>("size"));
  return r;
}

bool two_digits(std::string_view s, std::size_t at, int& out) {
  // The length test comes first so that neither index can pass the end; `out` is written on
  // success only.
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// `month` must already be within 1 to 12, because it indexes the table. 2000 and 2024 are leap
// years, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

Result<Release> read_release(std::string_view body) {
  const auto doc = HX_TRY(json::parse(body));
  auto release = read_members(doc);
  // Errors from the members know no position, so the end of the text is added here; a syntax error
  // from json::parse is handed on unchanged.
  if (!release) return fail(release.error().context("", end_position(body)));
  return release;
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       const std::optional<std::string>& installer_kind) {
  std::vector<std::string> keys;
  if (installer_kind) keys.push_back(fmt::format("{}-{}-{}", target, arch, *installer_kind));
  keys.push_back(fmt::format("{}-{}", target, arch));
  return keys;
}

Result<ReleaseDownload> choose_download(const Release& release, const std::vector<std::string>& keys) {
  if (release.platforms) {
    // The first key found wins, so a package for the exact installer kind goes before the general
    // one. Once `platforms` is present, a miss is an error and the top-level pair is not tried.
    for (const auto& key : keys)
      if (auto it = release.platforms->find(key); it != release.platforms->end()) return it->second;
    std::string list;
    for (const auto& key : keys) list += (list.empty() ? "" : ", ") + json::dump(json::Json(key));
    return fail(
        fmt::format(" None of the fallback platforms `[{}]` were found in the response `platforms` object", list));
  }
  if (!release.url) return fail("the `url` field was not set on the updater response");
  if (!release.signature) return fail("the `signature` field was not set on the updater response");
  return ReleaseDownload{*release.url, *release.signature, release.size};
}

Result<std::string> display_date(std::string_view s) {
  auto bad = [&] { return fail(json::invalid_value(json::Json(std::string(s)), "an RFC 3339 date-time")); };
  // YYYY-MM-DDTHH:MM:SS[.F+](Z|±HH:MM)
  int y1, y2, month, day, hour, minute, second;
  // The shortest valid form is 20 characters, 19 for date and time plus "Z". The size test has to
  // stand before the direct accesses such as s[4], while two_digits checks its own bounds.
  if (!two_digits(s, 0, y1) || !two_digits(s, 2, y2) || s.size() < 20 || s[4] != '-' || !two_digits(s, 5, month) ||
      s[7] != '-' || !two_digits(s, 8, day) || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') ||
      !two_digits(s, 11, hour) || s[13] != ':' || !two_digits(s, 14, minute) || s[16] != ':' ||
      !two_digits(s, 17, second))
    return bad();
  int year = y1 * 100 + y2;
  // The month is tested before the day because days_in_month would otherwise read outside its
  // table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
    return bad();
  std::size_t pos = 19;
  std::string fraction;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') fraction += s[pos++];
    if (fraction.empty()) return bad();
    // Further digits are cut off, not rounded.
    if (fraction.size() > 9) fraction.resize(9);  // nanoseconds are the finest step kept
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // ".250" has become "25" by now, while ".000" or no fraction at all ends up as "0".
  if (fraction.empty()) fraction = "0";
  if (pos >= s.size()) return bad();
  char sign = '+';
  int off_h = 0, off_m = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    sign = s[pos];
    // The offset must have the full form "+02:30", six characters counting the sign.
    if (!two_digits(s, pos + 1, off_h) || pos + 3 >= s.size() || s[pos + 3] != ':' || !two_digits(s, pos + 4, off_m) ||
        off_h > 23 || off_m > 59)
      return bad();
    pos += 6;
    // "-00:00" is shown as "+00:00:00", the same as "Z".
    if (off_h == 0 && off_m == 0) sign = '+';
  } else {
    return bad();
  }
  // Text after the offset makes the whole date invalid.
  if (pos != s.size()) return bad();
  // For example, "2026-12-01T09:05:00.250-03:30" becomes "2026-12-01 9:05:00.25 -03:30:00".
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", year, month, day, hour, minute, second,
                     fraction, sign, off_h, off_m);
}

}  // namespace hx::infra::update
