/*
 * Answers yes-or-no questions about origins, project ids and file names by matching their text,
 * and builds the CORS headers from those answers. Names are matched against fixed patterns rather
 * than cleaned up, so a name that fits none is refused. The origin and visible-ASCII tests also
 * serve the endpoint's request checks, so a change to them reaches beyond studio import.
 */
#include "mcp/http/studio_import_rules.h"

#include <algorithm>

#include "core/ascii.h"
#include "video/ffmpeg/studio_clip.h"

namespace hx::mcp {
namespace {

bool all_of(std::string_view text, bool (*pred)(char)) { return std::all_of(text.begin(), text.end(), pred); }

bool is_hex32(std::string_view text) { return text.size() == 32 && all_of(text, is_ascii_hex_digit); }

bool is_port_text(std::string_view text) { return !text.empty() && all_of(text, is_ascii_digit); }

// `name` is prefix + middle + suffix; answers the middle.
std::optional<std::string_view> between(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // Without this test, a name whose prefix and suffix overlap could match both, and the size
  // subtraction below would wrap around.
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
  // Bytes above 0x7E fail whether char is signed or not: as signed values they are negative, or
  // 0x7F, and so outside the range.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else {
    return false;
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) return false;
    rest.remove_suffix(1);
  }
  // Handled before the general case, whose search for the first colon would cut the IPv6 address
  // apart.
  if (rest.starts_with("[::1]")) {
    std::string_view after = rest.substr(5);
    if (after.empty()) return true;
    if (after.front() != ':') return false;
    return is_port_text(after.substr(1));
  }
  std::string_view host = rest;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    // Everything after the first colon must be digits, so "localhost:" and "localhost:80@example"
    // both fail.
    if (!is_port_text(rest.substr(colon + 1))) return false;
  }
  return host == "localhost" || host == "127.0.0.1";
}

bool is_allowed_studio_import_origin(std::string_view origin) {
  return origin == kWebEditorOrigin || is_loopback_origin(origin);
}

std::vector<std::pair<std::string, std::string>> studio_import_cors_headers(
    std::optional<std::string_view> origin, std::optional<std::string_view> request_headers) {
  std::vector<std::pair<std::string, std::string>> out;
  // The answer depends on both request headers, so a cache must not reuse it for other values.
  // This is sent for refused origins too.
  out.emplace_back("vary", "Origin, Access-Control-Request-Headers");
  out.emplace_back("access-control-allow-methods", "GET, OPTIONS");
  std::string_view allow = kDefaultStudioImportAllowHeaders;
  // The requested header names are echoed into the answer. The visible-ASCII test keeps line
  // breaks out of it, and a value of blanks alone leaves the default in place.
  if (request_headers && is_visible_ascii(*request_headers)) {
    std::string_view trimmed = trim_blanks(*request_headers);
    if (!trimmed.empty()) allow = trimmed;
  }
  out.emplace_back("access-control-allow-headers", std::string(allow));
  out.emplace_back("access-control-allow-private-network", "true");
  // For other origins the header is left out, and the browser then keeps the answer from the page.
  if (origin && is_visible_ascii(*origin) && is_allowed_studio_import_origin(*origin)) {
    out.emplace_back("access-control-allow-origin", std::string(*origin));
  }
  return out;
}

bool is_valid_project_id(std::string_view text) { return is_hex32(text); }

bool is_studio_import_project_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return all_of(text, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_allowed_studio_import_file(std::string_view name) {
  if (name == "clip-trimmed.mp4" || name == "trovel-studio-import.json" || name == "clip-thumbnails.json" ||
      name == "clip-thumbnails.ndjson") {
    return true;
  }
  if (video::ffmpeg::is_studio_clip_file_name(name)) return true;
  // Once prefix and suffix match, the middle alone decides. It must be 32 hex digits, which leaves
  // no room for a path separator or a dot.
  if (auto mid = between(name, "trovel-studio-import-", ".json")) return is_hex32(*mid);
  if (auto mid = between(name, "clip-thumbnails-", ".ndjson")) return is_hex32(*mid);
  if (auto mid = between(name, "clip-thumbnails-", ".json")) return is_hex32(*mid);
  if (auto mid = between(name, "thumb-", ".jpg")) {
    // The short form has exactly four digits, as in thumb-0001.jpg. Otherwise the first dash
    // splits id from index; hex digits contain no dash, so the split is unambiguous, and the index
    // may grow past four digits, as in 12345.
    if (mid->size() == 4 && all_of(*mid, is_ascii_digit)) return true;
    auto dash = mid->find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view index = mid->substr(dash + 1);
    return is_hex32(mid->substr(0, dash)) && index.size() >= 4 && all_of(index, is_ascii_digit);
  }
  return false;
}

std::string_view studio_import_content_type(std::string_view name) {
  // The order of the first two tests does not matter: a name ending in ".ndjson" has no dot
  // directly before "json".
  if (name.ends_with(".json")) return "application/json; charset=utf-8";
  if (name.ends_with(".ndjson")) return "application/x-ndjson; charset=utf-8";
  if (name.ends_with(".mp4")) return "video/mp4";
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  return "application/octet-stream";
}

}  // namespace hx::mcp
