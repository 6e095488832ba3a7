/*
 * Reads single columns of a row under a prefix and remembers across the calls whether some value
 * was present and which required column was absent first. finish turns that memory into success or
 * an error, so it has to come after the last read.
 */
#include "storage/models/row_reader.h"

#include <fmt/format.h>

#include "storage/error.h"

namespace hx::storage {

// With prefix "p_" and column "id" the lookup key is "p_id".
std::string ColumnReader::key(std::string_view column) const {
  std::string k;
  k.reserve(prefix_.size() + column.size());
  k.append(prefix_).append(column);
  return k;
}

#define HX_COLUMN_READ(method, type)                                                     \
  Result<std::optional<type>> ColumnReader::method(std::string_view column, Need need) { \
    auto v = HX_TRY(row_.method(key(column)));                                           \
    note(column, v, need);                                                               \
    return v;                                                                            \
  }

HX_COLUMN_READ(text, std::string)
HX_COLUMN_READ(i32, std::int32_t)
HX_COLUMN_READ(i64, std::int64_t)
HX_COLUMN_READ(f64, double)
HX_COLUMN_READ(json, json::Json)

#undef HX_COLUMN_READ

Status ColumnReader::finish() const {
  // Tested first because a row without values usually lacks a required column too and would
  // otherwise be reported as a missing column.
  if (!any_present_) return fail(null_model_error());
  if (!first_missing_.empty()) return fail(type_error(fmt::format("Missing value for column '{}'", first_missing_)));
  return ok();
}

}  // namespace hx::storage
