#pragma once
// Reading an input record from JSON field by field, in the two forms the web
// interface may send: an object by key, or an array of the values in field
// order. The errors are the JSON reader's messages alone.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/result.h"

namespace hx::storage::repo {

// Reads `value` into `target`.
template <class T>
Status read_into(T& target, const json::Json& value) {
  auto r = json::read<T>(value);
  if (!r) return fail(std::move(r.error()));
  target = std::move(*r);
  return ok();
}

template <class Input>
struct InputField {
  std::string_view key;
  bool required;
  Status (*read)(Input&, const json::Json&);
};

// From an object: every field whose key is present is read, in field order
// (other keys are ignored); then the first required field that was missing
// is reported.
template <class Input, std::size_t N>
Result<Input> read_fields_from_object(const json::Json& object, const std::array<InputField<Input>, N>& fields) {
  Input input;
  std::array<bool, N> seen{};
  for (std::size_t i = 0; i < N; ++i) {
    auto it = object.find(fields[i].key);
    if (it == object.end()) continue;
    HX_TRY_STATUS(fields[i].read(input, *it));
    seen[i] = true;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) return fail(json::missing_field(fields[i].key));
  }
  return input;
}

// From an array: reads each element that has a field, in order; the caller
// judges the array's length afterwards.
template <class Input, std::size_t N>
Status read_fields_from_array(Input& input, const json::Json& array, const std::array<InputField<Input>, N>& fields) {
  for (std::size_t i = 0; i < N && i < array.size(); ++i) HX_TRY_STATUS(fields[i].read(input, array[i]));
  return ok();
}

}  // namespace hx::storage::repo
