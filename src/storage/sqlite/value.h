#pragma once
// One SQLite value: NULL, a 64-bit integer, a double, a text or a blob. Bound
// parameters and the cells of a read row both use it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hx::storage::sql {

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline Value null() { return Value{}; }
inline Value text(std::string s) { return Value{std::move(s)}; }
inline Value integer(std::int64_t v) { return Value{v}; }
inline Value real(double v) { return Value{v}; }
inline Value blob(Blob b) { return Value{std::move(b)}; }
inline Value opt_text(std::optional<std::string> s) { return s ? Value{std::move(*s)} : Value{}; }
inline Value opt_real(std::optional<double> v) { return v ? Value{*v} : Value{}; }

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// SQLite's name for the value's storage class ("NULL", "INTEGER", "REAL", "TEXT", "BLOB").
const char* storage_class(const Value& v);

}  // namespace hx::storage::sql
