#pragma once
// Random version-4 UUID texts: 36 lower-case characters with hyphens.

#include <string>
#include <string_view>

namespace hx {

std::string uuid_v4();

// True for a 36-character hyphenated UUID text of any version (either case).
bool is_uuid_text(std::string_view text);

}  // namespace hx
