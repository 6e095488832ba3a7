/*
 * Builds two inputs for SQL statements: a parameter list, where 3 gives "?, ?, ?" and 0 an empty
 * text, and a JSON array text.
 */
#include "storage/repository/query_util.h"

namespace hx::storage::repo {

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::string json_text_array(std::span<const std::string> texts) {
  json::Json array = json::Json::array();
  for (const auto& t : texts) array.push_back(t);
  return json::dump(array);
}

}  // namespace hx::storage::repo
