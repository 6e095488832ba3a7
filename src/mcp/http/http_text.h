#pragma once
// Small readings of HTTP header values shared by the local server's routes.

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace hx::mcp {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The first value of a header, or none when the request has no such header.
std::optional<std::string_view> header_value(const httplib::Request& request, const char* name);

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type);

// application/json or application/<anything>+json.
bool is_json_media_type(std::string_view content_type);

// True when an Accept value admits `type` ("text/event-stream"), exactly or
// through "text/*" or "*/*".
bool accepts(std::string_view accept, std::string_view type);

// The path of the request target as the client sent it: before any "?",
// not percent-decoded.
std::string_view raw_path(const httplib::Request& request);

// Sets a text body with the plain-text type.
void set_text(httplib::Response& response, int status, std::string_view text);

}  // namespace hx::mcp
