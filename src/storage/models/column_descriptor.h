#pragma once
// How a table's columns are described: once per table, as one list macro in
// the table's model header, one line per column in table order:
//
//   #define HX_TROVEL_OWNER_COLUMNS(X)
//     X(id, std::string, Id, "id", kKeyColumn)
//     X(avatar_url, std::optional<std::string>, AvatarUrl, "avatarUrl", kPlainColumn)
//     ...
//
// (each line but the last ending in a backslash).
//
// The line gives the member (and the column's name, see column_name), the
// member's C++ type, the column enumerator, the key of the JSON form (empty
// for a table without one) and the schema extras. The C++ type says the SQL
// type and whether the column takes NULL (see column_type); a table may add
// arguments of its own after these five (trovel_exports says how its upsert
// input gives each column).
//
// Everything per column is derived from that list: the row model's members
// (HX_MODEL_MEMBER), the column enumeration (HX_COLUMN_ENUMERATOR), the
// change-set cells, and the constexpr array of ColumnDescriptor (HX_COLUMN_DESCRIPTOR)
// from which the column names, the row reader, the JSON form, the bound
// values of a write and the table model for the schema synchronisation are
// built (storage/models/column_ops.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/json.h"
#include "storage/models/tables.h"

namespace hx::storage {

// The schema extras of one column beyond its type and nullability.
struct ColumnSchema {
  bool primary_key = false;
  bool auto_increment = false;
  bool indexed = false;                            // a single-column index "idx-<table>-<column>"
  std::optional<std::string_view> default_text{};  // none: no DEFAULT clause

  constexpr ColumnSchema with_default(std::string_view text) const {
    ColumnSchema s = *this;
    s.default_text = text;
    return s;
  }
};

inline constexpr ColumnSchema kPlainColumn{};
inline constexpr ColumnSchema kKeyColumn{.primary_key = true};
inline constexpr ColumnSchema kAutoKeyColumn{.primary_key = true, .auto_increment = true};
inline constexpr ColumnSchema kIndexedColumn{.indexed = true};

// The member types a column may have (those of ColumnMember), with the SQL
// type they are stored as and whether the column takes NULL: an optional
// member's column does. A JSON member is stored as its text.
template <class T>
inline constexpr bool kNullableColumn = false;
template <class T>
inline constexpr bool kNullableColumn<std::optional<T>> = true;

template <class T>
constexpr ColumnType column_type() {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return ColumnType::Int32;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return ColumnType::Int64;
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    return ColumnType::Double;
  } else {
    return ColumnType::Text;  // std::string, std::optional<std::string>, json::Json
  }
}

// A pointer to the model's member of a column, of one of the types above.
template <class M>
using ColumnMember = std::variant<std::string M::*, std::optional<std::string> M::*, std::int32_t M::*,
                                  std::int64_t M::*, std::optional<double> M::*, json::Json M::*>;

template <class M>
struct ColumnDescriptor {
  std::string_view name;
  ColumnMember<M> member;
  std::string_view json_key;
  ColumnSchema schema;
  ColumnType type = ColumnType::Text;
  bool nullable = false;
};

// A column's name is its member's name; a member named after a C++ keyword
// carries a trailing underscore that the column's name does not
// (`namespace_` is column "namespace").
constexpr std::string_view column_name(std::string_view member) {
  if (!member.empty() && member.back() == '_') member.remove_suffix(1);
  return member;
}

template <class M, std::size_t N>
constexpr std::array<std::string_view, N> column_names_of(const std::array<ColumnDescriptor<M>, N>& descriptors) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = descriptors[i].name;
  return names;
}

}  // namespace hx::storage

// The expansions of a column line. Each takes the line's five arguments and
// ignores what a table adds after them.
#define HX_MODEL_MEMBER(member, Type, ...) Type member{};
#define HX_COLUMN_ENUMERATOR(member, Type, Enumerator, ...) Enumerator,
// Needs `Model` to name the row model where it expands.
#define HX_COLUMN_DESCRIPTOR(member, Type, Enumerator, json_key, schema, ...)                                    \
  ::hx::storage::ColumnDescriptor<Model>{                                                                        \
      ::hx::storage::column_name(#member), &Model::member, json_key, schema, ::hx::storage::column_type<Type>(), \
      ::hx::storage::kNullableColumn<Type>},

// The constexpr array of ColumnDescriptor of a table's list macro.
#define HX_COLUMN_DESCRIPTORS(ModelType, COLUMNS)     \
  [] {                                                \
    using Model = ModelType;                          \
    return std::array{COLUMNS(HX_COLUMN_DESCRIPTOR)}; \
  }()
