#pragma once
// Small helpers the repositories share for building their statements and
// reading their rows.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/sqlite/connection.h"

namespace hx::storage::repo {

// "table.c1 AS c1, table.c2 AS c2, ..." in the given column order.
template <std::size_t N>
std::string select_list(std::string_view table, const std::array<std::string_view, N>& columns) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out.append(table).append(".").append(columns[i]).append(" AS ").append(columns[i]);
  }
  return out;
}

// "c1, c2, ..." and "?, ?, ..." for an insert naming every column.
template <std::size_t N>
std::string column_names(const std::array<std::string_view, N>& columns) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out.append(columns[i]);
  }
  return out;
}
std::string placeholders(std::size_t count);

// A list of texts as one JSON array text, bound as a single parameter and
// unpacked in SQL with json_each. One statement then serves any number of
// ids, whatever SQLite's limit on bound parameters.
std::string json_text_array(std::span<const std::string> texts);

// Reads every row with `reader`; the first row that fails fails the whole list.
template <class Reader>
auto read_all(const std::vector<sql::Row>& rows, Reader&& reader)
    -> Result<std::vector<typename decltype(reader(rows.front(), std::string_view{}))::value_type>> {
  using T = typename decltype(reader(rows.front(), std::string_view{}))::value_type;
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto r = reader(row, std::string_view{});
    if (!r) return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace hx::storage::repo
