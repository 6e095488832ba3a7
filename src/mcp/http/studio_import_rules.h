#pragma once
// What the maker's web editor may fetch from a project's data folder and
// what the browser lets its page read: the CORS headers of every
// studio-import answer, the allow-list of hand-off file names and the
// content type by file-name ending. Pure functions without state.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hx::mcp {

// The web editor's own origin, compared with a request's Origin as a whole
// text. A build may set another with -DHALVEX_WEB_EDITOR_ORIGIN="https://…".
#ifdef HALVEX_WEB_EDITOR_ORIGIN
inline constexpr std::string_view kWebEditorOrigin = HALVEX_WEB_EDITOR_ORIGIN;
#else
inline constexpr std::string_view kWebEditorOrigin = "https://studio.halvex.app";
#endif

inline constexpr std::string_view kDefaultStudioImportAllowHeaders = "Content-Type, Range";

// Tab and the ASCII characters 0x20 to 0x7E only.
bool is_visible_ascii(std::string_view text);

// http:// or https:// (lower case), then localhost, 127.0.0.1 or [::1]
// (lower case), then optionally ":" and one or more digits, then optionally
// one "/". Nothing else: no user part, no path.
bool is_loopback_origin(std::string_view origin);

// The web editor's origin (byte for byte) or a loopback origin.
bool is_allowed_studio_import_origin(std::string_view origin);

// The studio-import headers for a request with these `origin` and
// `access-control-request-headers` values (absent when the request has
// none), in the order they are set: vary, access-control-allow-methods,
// access-control-allow-headers, access-control-allow-private-network, and
// access-control-allow-origin only for an allowed origin (echoed unchanged).
std::vector<std::pair<std::string, std::string>> studio_import_cors_headers(
    std::optional<std::string_view> origin, std::optional<std::string_view> request_headers);

// Exactly 32 ASCII hexadecimal digits of either case.
bool is_valid_project_id(std::string_view text);

// The project id accepted in a studio-import path: 1 to 128 characters, each
// an ASCII letter, digit, '-' or '_'.
bool is_studio_import_project_id(std::string_view text);

// One of the hand-off file names (case-sensitive): clip-trimmed.mp4, studio
// clips, trovel-studio-import.json, trovel-studio-import-<32 hex>.json,
// clip-thumbnails[-<32 hex>].json / .ndjson, thumb-<4 digits>.jpg and
// thumb-<32 hex>-<4 or more digits>.jpg.
bool is_allowed_studio_import_file(std::string_view name);

// By the ending (case-sensitive): .json, .ndjson, .mp4, .jpg/.jpeg, else
// application/octet-stream.
std::string_view studio_import_content_type(std::string_view name);

}  // namespace hx::mcp
