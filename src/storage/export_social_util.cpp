/*
 * Prepares the texts used to publish an export: format and platform names, checks for missing
 * fields, and a description with a time stamp on each line. The trimming functions walk UTF-8 text
 * by code point, stop at malformed bytes and return views into the caller's text, which must
 * outlive them. build_timestamped_description uses them to clean the description lines and to read
 * the transcript's stamps, then spreads times over the lines.
 */
#include "storage/export_social_util.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace hx::storage {

namespace {

struct FormatInfo {
  std::string_view id;
  std::string_view label;
  std::string_view platform;
};

// Several formats can share a platform: "vertical-short" and "tiktok" both give the key "tiktok".
// The ids are distinct, so the first match in find_format is the only one.
constexpr std::array<FormatInfo, 8> kFormats = {{
    {"tiktok", "TikTok", "tiktok"},
    {"youtube", "YouTube", "youtube"},
    {"twitter", "X / Twitter", "twitter"},
    {"instagram", "Instagram", "instagram"},
    {"youtube-shorts", "YouTube Shorts", "youtube-shorts"},
    {"vertical-short", "TikTok / YouTube Shorts", "tiktok"},
    {"vertical-reels", "Reels", "instagram"},
    {"instagram-portrait", "Meta Portrait", "instagram"},
}};

// Points into the constant table, or is null for an unknown id, which the two public lookups turn
// into a fallback text.
const FormatInfo* find_format(std::string_view id) {
  for (const auto& f : kFormats) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Follows Unicode's White_Space property, so the zero-width space U+200B and the byte order mark
// U+FEFF do not count.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point that starts at `text[pos]`; the second member is its
// length in bytes. A malformed sequence gives no code point.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t pos) {
  // The caller must pass a position inside the text; it is read without a check.
  auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    // The lead byte gives the length and the top bits, and each continuation byte adds six more.
    // For E3 80 80 the value goes 0x3, 0xC0, 0x3000, the ideographic space.
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text counts as malformed, which also keeps the loop below
  // within bounds.
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(b)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{cp, len};
}

// Bytes of white space at the end of `text`.
std::size_t trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Step back over at most three continuation bytes to the lead byte.
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    auto cp = decode_at(text, start);
    // The decoded character must end exactly at `end`. In "a" followed by a stray 0x80, the step
    // back reaches "a", whose length 1 does not cover both bytes, so trimming stops.
    if (!cp || start + cp->second != end || !is_white_space(cp->first)) break;
    end = start;
  }
  return text.size() - end;
}

// A transcript piece of a stamp: an optional "+" and one or more ASCII digits
// whose value fits 64 bits.
std::optional<std::uint64_t> parse_stamp_piece(std::string_view piece) {
  // Only one sign is dropped: "+5" gives 5, while "+" and "++5" give nothing.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // still fits and gives the 64-bit maximum, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The stamp, in seconds, of one line of the timestamped transcript.
std::optional<double> transcript_stamp(std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  auto close = trimmed.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = trim_white_space(trimmed.substr(1, close - 1));
  auto colon = inner.find(':');
  // Exactly one colon is accepted, so "[1:02:03]" is no stamp.
  if (colon == std::string_view::npos || inner.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto minutes = parse_stamp_piece(inner.substr(0, colon));
  auto seconds = parse_stamp_piece(inner.substr(colon + 1));
  if (!minutes || !seconds) return std::nullopt;
  // "[ 1:05 ] hello" gives 65. The seconds are not limited to 59, so "[0:75]" gives 75.
  return static_cast<double>(*minutes) * 60.0 + static_cast<double>(*seconds);
}

// One description line with its bracketed prefix removed; none when nothing
// of it is left.
std::optional<std::string_view> cleaned_line(std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  // Any bracketed prefix goes, not just a time: "[0:05] Intro" becomes "Intro" and "[Note] Hi"
  // becomes "Hi". Without a closing bracket the line is kept whole.
  if (trimmed.front() == '[') {
    auto close = trimmed.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = trim_white_space_start(trimmed.substr(close + 1));
      if (rest.empty()) return std::nullopt;
      return rest;
    }
  }
  return trimmed;
}

std::string format_stamp(double t) {
  double rounded = std::round(t);
  std::uint64_t s = 0;
  // NaN and negative times stay at 0. Converting them, or a value too large, straight to an
  // unsigned integer would be undefined behaviour.
  if (!std::isnan(rounded) && rounded > 0) {
    // 2^64 as a double; anything at or above it saturates.
    constexpr double kLimit = 18446744073709551616.0;
    s = rounded >= kLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rounded);
  }
  // Minutes are not split into hours: 75.4 gives "1:15" and 3725 gives "62:05".
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string_view format_label(std::string_view format_id) {
  const FormatInfo* f = find_format(format_id);
  return f ? f->label : std::string_view("Unknown");
}

std::string_view platform_key(std::string_view format_id) {
  const FormatInfo* f = find_format(format_id);
  return f ? f->platform : std::string_view("unknown");
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decode_at(text, pos);
    if (!cp || !is_white_space(cp->first)) break;
    pos += cp->second;
  }
  return text.substr(pos);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  text.remove_suffix(trailing_white_space(text));
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space_start(text).empty(); }

std::string_view white_space_characters() {
  // Built on first use and kept for the life of the program, so the returned view stays valid.
  static const std::string text = [] {
    std::string out;
    const auto append = [&out](char32_t c) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    };
    // U+3000 is the highest character that is_white_space accepts, so the encoder needs no
    // four-byte form.
    for (char32_t c = 1; c <= 0x3000; ++c) {
      if (is_white_space(c)) append(c);
    }
    return out;
  }();
  return text;
}

// "a\r\n\nb\n" gives "a", "" and "b": empty lines are kept, and a final line feed adds no further
// line. Text after the last line feed is taken as it is, including a carriage return at its end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// Blank means empty or white space only. The names come in the fixed order title, description,
// hashtags.
std::vector<std::string> missing_social_fields(const TrovelExportModel& row) {
  std::vector<std::string> missing;
  if (is_blank(row.social_title)) missing.emplace_back("title");
  if (is_blank(row.social_description)) missing.emplace_back("description");
  if (is_blank(row.social_hashtags)) missing.emplace_back("hashtags");
  return missing;
}

std::string build_timestamped_description(std::string_view description, std::string_view transcript_timestamped,
                                          double clip_duration_sec) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines(description)) {
    if (auto cleaned = cleaned_line(line)) lines.push_back(*cleaned);
  }
  // From here on there is at least one line, so n - 1 below cannot wrap around.
  if (lines.empty()) return {};

  std::vector<double> stamps;
  for (std::string_view line : split_lines(transcript_timestamped)) {
    if (auto stamp = transcript_stamp(line)) stamps.push_back(*stamp);
  }

  const std::size_t n = lines.size();
  const std::size_t m = stamps.size();
  auto time_of = [&](std::size_t i) -> double {
    if (m >= 2) {
      if (n == 1) return stamps.front();
      // Maps the lines evenly onto the stamps, so the first and last line get the first and last
      // stamp. With 3 lines and 5 stamps the indexes are 0, 2 and 4; with more lines than stamps,
      // neighbouring lines share one.
      double k = std::floor(static_cast<double>(i) * static_cast<double>(m - 1) / static_cast<double>(n - 1));
      auto index = static_cast<std::size_t>(k);
      // The cap keeps the index inside the list whatever the floating-point division yields.
      return stamps[index < m - 1 ? index : m - 1];
    }
    double span;
    // With fewer than two stamps the times are spread over the clip's length: 3 lines over 30
    // seconds get 0, 15 and 30. A duration that is zero, negative or NaN fails this test, and a
    // lone stamp, if there is one, serves as the length.
    if (clip_duration_sec > 0) {
      span = clip_duration_sec;
    } else {
      span = m == 1 ? stamps.front() : 0.0;
    }
    // A single line starts at 0, which also avoids dividing by n - 1 = 0 below.
    if (n == 1) return 0.0;
    return static_cast<double>(i) * span / static_cast<double>(n - 1);
  };

  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out += '[';
    out += format_stamp(time_of(i));
    out += "] ";
    out += lines[i];
  }
  return out;
}

}  // namespace hx::storage
