#pragma once
// Reading an input record from JSON field by field, in the two forms the web
// interface may send: an object by key, or an array of the values in field
// order. The errors are the JSON reader's messages alone.

#include <array>
#include <cstddef>
#include <optional>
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

// An input built from a table's column list (models/column_descriptor.h) whose
// lines end in how the input gives each column: Given, as the input says;
// Kept, optional in the input (a column that is optional already keeps its
// type), absent keeps the stored value; Derived, not in the input.
template <class T>
struct KeptInput {
  using type = std::optional<T>;
};
template <class T>
struct KeptInput<std::optional<T>> {
  using type = std::optional<T>;
};

template <class T>
inline constexpr bool kOptionalMember = false;
template <class T>
inline constexpr bool kOptionalMember<std::optional<T>> = true;

}  // namespace hx::storage::repo

// The input's members, in column order.
#define HX_INPUT_MEMBER(member, Type, Enumerator, json_key, schema, given) HX_INPUT_MEMBER_##given(member, Type)
#define HX_INPUT_MEMBER_Given(member, Type) Type member{};
#define HX_INPUT_MEMBER_Kept(member, Type) ::hx::storage::repo::KeptInput<Type>::type member{};
#define HX_INPUT_MEMBER_Derived(member, Type)

// The input's fields for read_fields_from_object and read_fields_from_array,
// in column order, each under the column's JSON key and required when its
// member is not optional. Needs `Input` (the input type) where it expands.
#define HX_INPUT_FIELD(member, Type, Enumerator, json_key, schema, given) HX_INPUT_FIELD_##given(member, json_key)
#define HX_INPUT_FIELD_OF(member, json_key)                                     \
  ::hx::storage::repo::InputField<Input>{                                       \
      json_key, !::hx::storage::repo::kOptionalMember<decltype(Input::member)>, \
      [](Input& in, const ::hx::json::Json& v) { return ::hx::storage::repo::read_into(in.member, v); }},
#define HX_INPUT_FIELD_Given(member, json_key) HX_INPUT_FIELD_OF(member, json_key)
#define HX_INPUT_FIELD_Kept(member, json_key) HX_INPUT_FIELD_OF(member, json_key)
#define HX_INPUT_FIELD_Derived(member, json_key)

// Moves the values the input gives as they are (its Given columns) from
// `input` into the model `row`, where it expands; Kept and Derived columns
// are the caller's.
#define HX_COPY_GIVEN(member, Type, Enumerator, json_key, schema, given) HX_COPY_GIVEN_##given(member)
#define HX_COPY_GIVEN_Given(member) row.member = std::move(input.member);
#define HX_COPY_GIVEN_Kept(member)
#define HX_COPY_GIVEN_Derived(member)
