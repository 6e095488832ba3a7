#pragma once
// What is built from a table's ColumnDescriptor array (storage/models/column_descriptor.h):
// the row reader, the JSON form, the bound values of a write naming every
// column, and the columns of the table model.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/models/column_descriptor.h"
#include "storage/models/row_reader.h"
#include "storage/models/tables.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

namespace column_detail {

// One column read into its member under the rule of models/row_reader.h.
template <class T>
Status read_column(ColumnReader& r, std::string_view name, T& out) {
  auto read = [&]() {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
      return r.text(name, kNullableColumn<T> ? Need::Optional : Need::Required);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return r.i32(name, Need::Required);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return r.i64(name, Need::Required);
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
      return r.f64(name, Need::Optional);
    } else {
      static_assert(std::is_same_v<T, json::Json>);
      return r.json(name, Need::Required);
    }
  };
  auto value = HX_TRY(read());
  if constexpr (kNullableColumn<T>) {
    out = std::move(value);
  } else if (value) {
    out = std::move(*value);
  }
  return ok();
}

inline json::Ordered json_value(const std::string& v) { return json::Ordered(v); }
inline json::Ordered json_value(const std::optional<std::string>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}
inline json::Ordered json_value(std::int32_t v) { return json::Ordered(v); }
inline json::Ordered json_value(std::int64_t v) { return json::Ordered(v); }
inline json::Ordered json_value(const std::optional<double>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}
inline json::Ordered json_value(const json::Json& v) { return json::Ordered(v); }

inline sql::Value bound_value(std::string v) { return sql::text(std::move(v)); }
inline sql::Value bound_value(std::optional<std::string> v) { return sql::opt_text(std::move(v)); }
inline sql::Value bound_value(std::int32_t v) { return sql::integer(v); }
inline sql::Value bound_value(std::int64_t v) { return sql::integer(v); }
inline sql::Value bound_value(std::optional<double> v) { return sql::opt_real(v); }
inline sql::Value bound_value(const json::Json& v) { return sql::text(json::dump(v)); }

}  // namespace column_detail

// Reads a row model column by column in table order, each column looked up
// under prefix + name (see models/row_reader.h for the rule and its errors).
template <class M, std::size_t N>
Result<M> read_model(const sql::Row& row, std::string_view prefix,
                     const std::array<ColumnDescriptor<M>, N>& descriptors) {
  ColumnReader reader(row, prefix);
  M model;
  for (const auto& descriptor : descriptors) {
    HX_TRY_STATUS(
        std::visit([&](auto member) { return column_detail::read_column(reader, descriptor.name, model.*member); },
                   descriptor.member));
  }
  HX_TRY_STATUS(reader.finish());
  return model;
}

// The JSON value of one column of a model: null for an absent optional value.
template <class M>
json::Ordered column_json(const M& model, const ColumnDescriptor<M>& descriptor) {
  return std::visit([&](auto member) { return column_detail::json_value(model.*member); }, descriptor.member);
}

// The JSON form of a model: every column under its key, in table order.
template <class M, std::size_t N>
json::Ordered model_to_json(const M& model, const std::array<ColumnDescriptor<M>, N>& descriptors) {
  json::Ordered j = json::Ordered::object();
  for (const auto& descriptor : descriptors) j[std::string(descriptor.json_key)] = column_json(model, descriptor);
  return j;
}

// The values of every column in table order, for a write that names them all.
template <class M, std::size_t N>
std::vector<sql::Value> row_values(M model, const std::array<ColumnDescriptor<M>, N>& descriptors) {
  std::vector<sql::Value> values;
  values.reserve(N);
  for (const auto& descriptor : descriptors) {
    values.push_back(std::visit([&](auto member) { return column_detail::bound_value(std::move(model.*member)); },
                                descriptor.member));
  }
  return values;
}

// The columns of the table model.
template <class M, std::size_t N>
std::vector<ColumnDef> column_defs(const std::array<ColumnDescriptor<M>, N>& descriptors) {
  std::vector<ColumnDef> columns;
  columns.reserve(N);
  for (const auto& descriptor : descriptors) {
    ColumnDef c{.name = std::string(descriptor.name), .type = descriptor.type, .nullable = descriptor.nullable};
    if (descriptor.schema.default_text) c.default_text = std::string(*descriptor.schema.default_text);
    c.primary_key = descriptor.schema.primary_key;
    c.auto_increment = descriptor.schema.auto_increment;
    c.indexed = descriptor.schema.indexed;
    columns.push_back(std::move(c));
  }
  return columns;
}

}  // namespace hx::storage
