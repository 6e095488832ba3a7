#pragma once
// Reading the input records of the MCP tools and the stored clip records the
// way a derived record reader does, with its message forms (core/json.h):
//
//   - an object is read by member name: unknown members are skipped, the
//     members present are read in the object's order (the first that does not
//     read is the answer), then a required member that is missing fails with
//     "missing field `k`";
//   - an array holding the values in declared order reads as the record too:
//     a short array fails with "invalid length i, expected <record> with N
//     elements" at the first required position it lacks, a long one with
//     "invalid length n, expected fewer elements in array";
//   - any other value fails with "invalid type: <found>, expected <record>".
//
// Unit enumerations read from a string holding an accepted name, or from an
// object whose one member is named so and holds null.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace hx::mcp {

using json::Json;

// One declared member: its name, whether it must be given (no default), and
// how its value is read into the record under construction.
struct FieldReader {
  std::string_view name;
  bool required = false;
  std::function<Status(const Json&)> read;
};

// Reads `value` member by member through `fields` (in declaration order).
// `expecting` names the record in messages, e.g. "struct WordCue".
Status read_record(const Json& value, std::string_view expecting, const std::vector<FieldReader>& fields);

// Stores a value read with `read<T>` (or with `reader`) into `target`.
template <class T>
std::function<Status(const Json&)> into(T& target) {
  return [&target](const Json& v) -> Status {
    auto r = json::read<T>(v);
    if (!r) return fail(std::move(r.error()));
    target = std::move(*r);
    return ok();
  };
}

// An optional value: null reads as absent.
template <class T>
std::function<Status(const Json&)> into_optional(std::optional<T>& target) {
  return [&target](const Json& v) -> Status {
    if (v.is_null()) {
      target.reset();
      return ok();
    }
    auto r = json::read<T>(v);
    if (!r) return fail(std::move(r.error()));
    target = std::move(*r);
    return ok();
  };
}
inline std::function<Status(const Json&)> into_optional_text(std::optional<std::string>& target) {
  return into_optional<std::string>(target);
}

// A list whose elements are read by `element`.
template <class T, class Reader>
std::function<Status(const Json&)> into_list(std::vector<T>& target, Reader element) {
  return [&target, element](const Json& v) -> Status {
    if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = element(item);
      if (!r) return fail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    target = std::move(out);
    return ok();
  };
}

// A unit enumeration: the accepted names with their variants (several names
// may share one variant). Other names fail with "unknown variant `x`,
// expected …" listing every accepted name in order.
template <class E>
struct EnumNames {
  std::vector<std::pair<std::string_view, E>> names;

  Result<E> read(const Json& value) const;
};

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names);

// Finds the name of a unit variant in `value`; the error is the reader's message.
Result<std::string> unit_variant_name(const Json& value, const std::vector<std::string_view>& accepted);

template <class E>
Result<E> EnumNames<E>::read(const Json& value) const {
  std::vector<std::string_view> accepted;
  accepted.reserve(names.size());
  for (const auto& [name, variant] : names) accepted.push_back(name);
  auto name = unit_variant_name(value, accepted);
  if (!name) return fail(std::move(name.error()));
  for (const auto& [n, variant] : names) {
    if (n == *name) return variant;
  }
  return fail("unknown variant `" + *name + "`, " + expected_names(accepted));
}

}  // namespace hx::mcp
