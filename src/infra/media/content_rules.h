#pragma once
// Rules shared by the file schemes of the web view (media sources and model
// files): the content type of a served file by its extension, and which URL
// path segments may be joined onto a folder.

#include <string_view>

namespace hx::infra {

// The content type for a file name by its extension (the text after the last
// dot, ASCII case ignored). A name without a dot, whose only dot is its first
// character, or that ends in a dot has no extension and gets
// "application/octet-stream", as does any extension not in the table.
std::string_view content_type_for(std::string_view file_name);

// A segment is usable when it is not "." or ".." and consists only of ASCII
// letters, digits, '-', '.' and '_'. Segments are taken as they stand in the
// URL (no percent-decoding), so "%2e%2e" or a backslash is unusable too.
bool is_usable_path_segment(std::string_view segment);

}  // namespace hx::infra
