#pragma once
// Row change sets: the writable counterpart of each row model, one cell per
// column saying whether (and with which value) the column takes part in a
// single-row write.
//
//   TrovelOwnerChangeSet owner;                       // every cell not set
//   owner.name = ColumnCell<std::string>::set("Ada");
//   HX_TRY_STATUS(trovel_owner_active_set(owner, TrovelOwnerColumn::Id, ColumnValue::text("o1")));
//   auto id = trovel_owner_active_get(owner, TrovelOwnerColumn::Id);   // copy, cell unchanged
//   auto name = trovel_owner_active_take(owner, TrovelOwnerColumn::Name); // moved out, cell not set
//
// get copies the value, take moves it out and leaves the cell not set, set
// stores a fitting value as set ("Type Error: Value type mismatch" and the
// cell untouched otherwise). An optional text or double holding nothing
// comes out as the null of its kind; a JSON null is a JSON payload, not null.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/json.h"
#include "core/result.h"
#include "storage/models/entities.h"

namespace hx::storage {

enum class CellState { Set, Unchanged, NotSet };

template <class T>
struct ColumnCell {
  CellState state = CellState::NotSet;
  T value{};

  static ColumnCell set(T v) { return ColumnCell{CellState::Set, std::move(v)}; }
  static ColumnCell unchanged(T v) { return ColumnCell{CellState::Unchanged, std::move(v)}; }
  static ColumnCell not_set() { return ColumnCell{}; }
  bool is_set() const { return state != CellState::NotSet; }
  bool operator==(const ColumnCell&) const = default;
};

// The value of a cell as the query layer takes it: a kind and, unless null, a payload.
struct ColumnValue {
  enum class Kind { Text, Int32, Int64, Double, Json };
  Kind kind = Kind::Text;
  std::variant<std::monostate, std::string, std::int32_t, std::int64_t, double, json::Json> payload;

  bool is_null() const { return std::holds_alternative<std::monostate>(payload); }
  static ColumnValue text(std::optional<std::string> s);
  static ColumnValue int32(std::optional<std::int32_t> v);
  static ColumnValue int64(std::optional<std::int64_t> v);
  static ColumnValue real(std::optional<double> v);
  static ColumnValue json(json::Json v);
  bool operator==(const ColumnValue&) const = default;
};

using ValueCell = ColumnCell<std::optional<ColumnValue>>;

// Conversions between a cell's field type and ColumnValue.
ColumnValue to_column_value(std::string v);
ColumnValue to_column_value(std::optional<std::string> v);
ColumnValue to_column_value(std::int32_t v);
ColumnValue to_column_value(std::int64_t v);
ColumnValue to_column_value(std::optional<double> v);
ColumnValue to_column_value(json::Json v);
bool from_column_value(ColumnValue&& v, std::string& out);
bool from_column_value(ColumnValue&& v, std::optional<std::string>& out);
bool from_column_value(ColumnValue&& v, std::int32_t& out);
bool from_column_value(ColumnValue&& v, std::int64_t& out);
bool from_column_value(ColumnValue&& v, std::optional<double>& out);
bool from_column_value(ColumnValue&& v, json::Json& out);

namespace detail {
template <class T>
ValueCell get_cell(const ColumnCell<T>& cell) {
  if (!cell.is_set()) return ValueCell{};
  return ValueCell{cell.state, to_column_value(T(cell.value))};
}
template <class T>
ValueCell take_cell(ColumnCell<T>& cell) {
  if (!cell.is_set()) return ValueCell{};
  ValueCell out{cell.state, to_column_value(std::move(cell.value))};
  cell = ColumnCell<T>{};
  return out;
}
template <class T>
Status set_cell(ColumnCell<T>& cell, ColumnValue&& value) {
  T v{};
  if (!from_column_value(std::move(value), v)) return fail(Error(std::string("Type Error: Value type mismatch")));
  cell = ColumnCell<T>::set(std::move(v));
  return ok();
}
}  // namespace detail

// A change set has one cell per column of its table's list; visit calls f
// with the cell of a column.
#define HX_CHANGE_SET_CELL(member, Type, ...) ColumnCell<Type> member;
#define HX_CHANGE_SET_CASE(member, Type, Enumerator, ...) \
  case Column::Enumerator: return f(member);

struct LocalProjectChangeSet {
  HX_LOCAL_PROJECT_COLUMNS(HX_CHANGE_SET_CELL)

  template <class F>
  decltype(auto) visit(LocalProjectColumn c, F&& f) {
    using Column = LocalProjectColumn;
    switch (c) { HX_LOCAL_PROJECT_COLUMNS(HX_CHANGE_SET_CASE) }
    std::unreachable();
  }
};

struct LocalRecordChangeSet {
  HX_LOCAL_RECORD_COLUMNS(HX_CHANGE_SET_CELL)

  template <class F>
  decltype(auto) visit(LocalRecordColumn c, F&& f) {
    using Column = LocalRecordColumn;
    switch (c) { HX_LOCAL_RECORD_COLUMNS(HX_CHANGE_SET_CASE) }
    std::unreachable();
  }
};

struct TrovelExportChangeSet {
  HX_TROVEL_EXPORT_COLUMNS(HX_CHANGE_SET_CELL)

  template <class F>
  decltype(auto) visit(TrovelExportColumn c, F&& f) {
    using Column = TrovelExportColumn;
    switch (c) { HX_TROVEL_EXPORT_COLUMNS(HX_CHANGE_SET_CASE) }
    std::unreachable();
  }
};

struct TrovelOwnerChangeSet {
  HX_TROVEL_OWNER_COLUMNS(HX_CHANGE_SET_CELL)

  template <class F>
  decltype(auto) visit(TrovelOwnerColumn c, F&& f) {
    using Column = TrovelOwnerColumn;
    switch (c) { HX_TROVEL_OWNER_COLUMNS(HX_CHANGE_SET_CASE) }
    std::unreachable();
  }
};

struct TrovelOwnerChannelChangeSet {
  HX_TROVEL_OWNER_CHANNEL_COLUMNS(HX_CHANGE_SET_CELL)

  template <class F>
  decltype(auto) visit(TrovelOwnerChannelColumn c, F&& f) {
    using Column = TrovelOwnerChannelColumn;
    switch (c) { HX_TROVEL_OWNER_CHANNEL_COLUMNS(HX_CHANGE_SET_CASE) }
    std::unreachable();
  }
};

struct TrovelExportPublishChangeSet {
  HX_TROVEL_EXPORT_PUBLISH_COLUMNS(HX_CHANGE_SET_CELL)

  template <class F>
  decltype(auto) visit(TrovelExportPublishColumn c, F&& f) {
    using Column = TrovelExportPublishColumn;
    switch (c) { HX_TROVEL_EXPORT_PUBLISH_COLUMNS(HX_CHANGE_SET_CASE) }
    std::unreachable();
  }
};

// get, take and set of any change set, addressed by its column enumeration.
template <class CS, class Col>
ValueCell get(CS& cs, Col column) {
  return cs.visit(column, [](auto& cell) { return detail::get_cell(cell); });
}
template <class CS, class Col>
ValueCell take(CS& cs, Col column) {
  return cs.visit(column, [](auto& cell) { return detail::take_cell(cell); });
}
template <class CS, class Col>
Status set(CS& cs, Col column, ColumnValue value) {
  return cs.visit(column, [&](auto& cell) { return detail::set_cell(cell, std::move(value)); });
}

// The accessors by their callers' names.
inline ValueCell local_record_active_take(LocalRecordChangeSet& c, LocalRecordColumn col) { return take(c, col); }
inline ValueCell local_project_active_get(LocalProjectChangeSet& c, LocalProjectColumn col) { return get(c, col); }
inline ValueCell local_project_active_take(LocalProjectChangeSet& c, LocalProjectColumn col) { return take(c, col); }
inline ValueCell trovel_export_active_get(TrovelExportChangeSet& c, TrovelExportColumn col) { return get(c, col); }
inline ValueCell trovel_export_active_take(TrovelExportChangeSet& c, TrovelExportColumn col) { return take(c, col); }
inline Status trovel_owner_active_set(TrovelOwnerChangeSet& c, TrovelOwnerColumn col, ColumnValue v) {
  return set(c, col, std::move(v));
}
inline ValueCell trovel_owner_channel_active_get(TrovelOwnerChannelChangeSet& c, TrovelOwnerChannelColumn col) {
  return get(c, col);
}
inline Status trovel_owner_channel_active_set(TrovelOwnerChannelChangeSet& c, TrovelOwnerChannelColumn col,
                                              ColumnValue v) {
  return set(c, col, std::move(v));
}
inline ValueCell export_publish_active_get(TrovelExportPublishChangeSet& c, TrovelExportPublishColumn col) {
  return get(c, col);
}
inline ValueCell export_publish_active_take(TrovelExportPublishChangeSet& c, TrovelExportPublishColumn col) {
  return take(c, col);
}

}  // namespace hx::storage
