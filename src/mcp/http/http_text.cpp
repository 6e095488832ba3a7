/*
 * Picks header values and the path out of a request and compares media types regardless of the
 * header's letter case, as both type checks normalise through media_type. The header and path
 * readers return views into the request's own strings, so the request must outlive them unchanged.
 */
#include "mcp/http/http_text.h"

#include "core/ascii.h"

namespace hx::mcp {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string_view> header_value(const httplib::Request& request, const char* name) {
  auto it = request.headers.find(name);
  if (it == request.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string media_type(std::string_view content_type) {
  return ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
}

bool is_json_media_type(std::string_view content_type) {
  std::string type = media_type(content_type);
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

bool accepts(std::string_view accept, std::string_view type) {
  std::string_view major = type.substr(0, type.find('/'));
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string range = media_type(accept.substr(0, comma));
    if (range == type || range == "*/*" || range == std::string(major) + "/*") return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view raw_path(const httplib::Request& request) {
  std::string_view target = request.target;
  // Without a "?", find gives npos and substr keeps the whole target.
  return target.substr(0, target.find('?'));
}

void set_text(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_content(std::string(text), std::string(kPlainText));
}

}  // namespace hx::mcp
