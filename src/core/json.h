#pragma once
// JSON values, strict text parsing and typed reading with the reader's
// message forms used across the program:
//   missing field `k`          duplicate field `k`
//   invalid type: <found>, expected <what>
//   invalid value: <found>, expected <what>
//   invalid length <n>, expected <what>
//   unknown field `k`, expected `a` or `b`
// where <found> names the value's kind: string "text", integer `5`,
// floating point `1.5`, boolean `true`, null, map, sequence.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace hx::json {

// Free-form documents: object members come out in ascending key order.
using Json = nlohmann::json;
// Fixed records: members come out in the order they were set.
using Ordered = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 127;

struct ParseOptions {
  // A key given twice in one object fails with "duplicate field `k`".
  bool reject_duplicate_keys = true;
  // Deepest nesting of arrays and objects that is accepted.
  int max_depth = kMaxDepth;
};

// Parses one JSON text. Errors carry the position as " at line L column C"
// where the reader knows it.
Result<Json> parse(std::string_view text, ParseOptions options = {});
Result<Ordered> parse_ordered(std::string_view text, ParseOptions options = {});

// Compact text: no blanks, no final line break; non-finite doubles as null.
std::string dump(const Json& value);
std::string dump(const Ordered& value);
// Two-space indented text.
std::string pretty(const Json& value);
std::string pretty(const Ordered& value);

// Message pieces.
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `k`, expected `a`", "… expected `a` or `b`",
// "… expected one of `a`, `b`, `c`"; "there are no fields" for none.
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> accepted);

// Typed reading of one value. Supported: std::string ("a string"), bool
// ("a boolean"), double ("f64"), float ("f32"), std::int64_t ("i64"),
// std::int32_t ("i32"), std::uint64_t ("u64"), std::uint32_t ("u32"),
// std::uint16_t ("u16"), std::uint8_t ("u8"), std::vector<std::uint8_t>
// (a sequence of u8), Json (any value), std::optional<T> (null reads as none).
template <class T>
Result<T> read(const Json& value);

// Reads the members of one JSON object in the manner of a derived record:
// keys matched exactly, unknown keys ignored, a missing or null optional
// member reads as none.
class Fields {
 public:
  // Fails with "invalid type: <found>, expected <expecting>" unless `value` is an object.
  static Result<Fields> of(const Json& value, std::string_view expecting);

  template <class T>
  Result<T> req(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return fail(ErrorKind::not_found, missing_field(key));
    return read<T>(*v);
  }

  template <class T>
  Result<std::optional<T>> opt(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = read<T>(*v);
    if (!r) return fail(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }

  bool has(std::string_view key) const { return find(key) != nullptr; }
  const Json* find(std::string_view key) const;
  const Json& object() const { return *object_; }

 private:
  explicit Fields(const Json* object) : object_(object) {}
  const Json* object_;
};

// Reads the keyed arguments of one command call. `args` is null when the call
// carried a raw byte body instead of a JSON object.
class ArgReader {
 public:
  ArgReader(std::string command, const Json* args) : command_(std::move(command)), args_(args) {}

  template <class T>
  Result<T> req(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return fail(ErrorKind::invalid_input, missing_key(key));
    auto r = read<T>(**v);
    if (!r) return fail(ErrorKind::invalid_input, invalid_args(key, r.error().text));
    return r;
  }

  template <class T>
  Result<std::optional<T>> opt(std::string_view key) const {
    auto v = lookup(key, true);
    if (!v) return fail(std::move(v.error()));
    if (!*v || (*v)->is_null()) return std::optional<T>{};
    auto r = read<T>(**v);
    if (!r) return fail(ErrorKind::invalid_input, invalid_args(key, r.error().text));
    return std::optional<T>(std::move(*r));
  }

  // Reads a member with a reader of the caller's (an input record's reader).
  template <class F>
  auto with(std::string_view key, F&& reader) const -> decltype(reader(std::declval<const Json&>())) {
    auto v = lookup(key, false);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return fail(ErrorKind::invalid_input, missing_key(key));
    auto r = reader(**v);
    if (!r) return fail(ErrorKind::invalid_input, invalid_args(key, r.error().text));
    return r;
  }

  const std::string& command() const { return command_; }
  bool is_raw() const { return args_ == nullptr; }

  // "invalid args `K` for command `C`: <message>"
  std::string invalid_args(std::string_view key, std::string_view message) const;
  // "invalid args `K` for command `C`: command C missing required key K"
  std::string missing_key(std::string_view key) const;

 private:
  // Null pointer when the key is absent; an error for a raw body.
  Result<const Json*> lookup(std::string_view key, bool optional) const;

  std::string command_;
  const Json* args_;
};

}  // namespace hx::json
