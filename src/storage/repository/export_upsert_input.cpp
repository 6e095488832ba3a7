#include "storage/repository/export_upsert_input.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "storage/repository/input_fields.h"

namespace hx::storage {

namespace {

using json::Json;
using Input = TrovelExportUpsertInput;

constexpr std::string_view kExpecting = "struct TrovelExportUpsertInput";
// The fields in their order (the columns the input gives, in column order):
// the array form's order and the order in which missing keys are reported.
constexpr std::array kFields = {HX_TROVEL_EXPORT_COLUMNS(HX_INPUT_FIELD)};
constexpr std::size_t kFieldCount = kFields.size();
// The array form dates from 19 fields and may leave off the last of them
// (the render signature) and any added since.
constexpr std::size_t kShortestArray = 18;

const std::string& expecting_length() {
  static const std::string text = fmt::format("struct TrovelExportUpsertInput with {} elements", kFieldCount);
  return text;
}

Result<Input> read_array(const Json& array) {
  Input input;
  const std::size_t length = array.size();
  HX_TRY_STATUS(repo::read_fields_from_array(input, array, kFields));
  if (length < kShortestArray) return fail(json::invalid_length(length, expecting_length()));
  if (length > kFieldCount) return fail(json::invalid_length(length, "fewer elements in array"));
  return input;
}

}  // namespace

Result<TrovelExportUpsertInput> read_export_upsert_input(const json::Json& value) {
  if (value.is_object()) return repo::read_fields_from_object(value, kFields);
  if (value.is_array()) return read_array(value);
  return fail(json::invalid_type(value, kExpecting));
}

}  // namespace hx::storage
