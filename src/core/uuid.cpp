/*
 * Makes random UUID texts through libuuid and checks the shape of given ones.
 */
#include "core/uuid.h"

#include <cctype>
#include <string_view>

#include <uuid/uuid.h>

namespace hx {

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit is undefined for negative values, hence the cast to unsigned char.
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace hx
