/*
 * Picks a content type from a file name's extension by a linear search of a fixed table, and
 * checks URL path segments against a short list of allowed characters. Both work on the text alone
 * and never touch the file system.
 */
#include "infra/media/content_rules.h"

#include <array>
#include <string>
#include <utility>

#include "core/ascii.h"

namespace hx::infra {

std::string_view content_type_for(std::string_view file_name) {
  // The size must grow with the table; too small a number does not compile, and too large a one
  // leaves empty entries.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"mp4", "video/mp4"},         {"m4v", "video/mp4"},        {"webm", "video/webm"},
      {"mov", "video/quicktime"},   {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},        {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},         {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},
      {"flac", "audio/flac"},       {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"png", "image/png"},         {"gif", "image/gif"},        {"webp", "image/webp"},
      {"json", "application/json"}, {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"wasm", "application/wasm"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";
  // Without this, the dot in "v1.2/clip" would be taken for the start of an extension.
  if (auto slash = file_name.find_last_of('/'); slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return kDefault;
  const std::string ext = ascii_lower(file_name.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return kDefault;
}

bool is_usable_path_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char c : segment) {
    // Spelled out as ranges so the result does not depend on the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace hx::infra
