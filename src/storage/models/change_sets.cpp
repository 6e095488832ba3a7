/*
 * Converts between the field types of change-set cells and ColumnValue, which carries a kind
 * beside its payload. The to_column_value overloads wrap a field through the factories, and the
 * from_column_value overloads unwrap it, returning false on a mismatch, which detail::set_cell
 * turns into its error. The kind is kept even for a null, so a null text and a null double stay
 * distinct.
 */
#include "storage/models/change_sets.h"

namespace hx::storage {

// The payload starts as monostate and stays so when no value is given, which is what is_null
// tests.
ColumnValue ColumnValue::text(std::optional<std::string> s) {
  ColumnValue v{Kind::Text, {}};
  if (s) v.payload = std::move(*s);
  return v;
}
ColumnValue ColumnValue::int32(std::optional<std::int32_t> i) {
  ColumnValue v{Kind::Int32, {}};
  if (i) v.payload = *i;
  return v;
}
ColumnValue ColumnValue::int64(std::optional<std::int64_t> i) {
  ColumnValue v{Kind::Int64, {}};
  if (i) v.payload = *i;
  return v;
}
ColumnValue ColumnValue::real(std::optional<double> d) {
  ColumnValue v{Kind::Double, {}};
  if (d) v.payload = *d;
  return v;
}
ColumnValue ColumnValue::json(json::Json j) { return ColumnValue{Kind::Json, std::move(j)}; }

ColumnValue to_column_value(std::string v) { return ColumnValue::text(std::move(v)); }
ColumnValue to_column_value(std::optional<std::string> v) { return ColumnValue::text(std::move(v)); }
ColumnValue to_column_value(std::int32_t v) { return ColumnValue::int32(v); }
ColumnValue to_column_value(std::int64_t v) { return ColumnValue::int64(v); }
ColumnValue to_column_value(std::optional<double> v) { return ColumnValue::real(v); }
ColumnValue to_column_value(json::Json v) { return ColumnValue::json(std::move(v)); }

// A required column takes a present value of its kind; an optional one also
// the null of its kind.
bool from_column_value(ColumnValue&& v, std::string& out) {
  // Checking before std::get matters, as it throws when the variant holds another type. On false,
  // out is left as it was.
  if (v.kind != ColumnValue::Kind::Text || v.is_null()) return false;
  out = std::move(std::get<std::string>(v.payload));
  return true;
}
// The kind is tested before null, so the null of a double does not clear a text.
bool from_column_value(ColumnValue&& v, std::optional<std::string>& out) {
  if (v.kind != ColumnValue::Kind::Text) return false;
  if (v.is_null()) {
    out.reset();
  } else {
    out = std::move(std::get<std::string>(v.payload));
  }
  return true;
}
// Integers are not converted between widths: an Int64 holding 5 is refused here, though it would
// fit.
bool from_column_value(ColumnValue&& v, std::int32_t& out) {
  if (v.kind != ColumnValue::Kind::Int32 || v.is_null()) return false;
  out = std::get<std::int32_t>(v.payload);
  return true;
}
bool from_column_value(ColumnValue&& v, std::int64_t& out) {
  if (v.kind != ColumnValue::Kind::Int64 || v.is_null()) return false;
  out = std::get<std::int64_t>(v.payload);
  return true;
}
// An Int32 holding 3 is likewise refused rather than widened to 3.0.
bool from_column_value(ColumnValue&& v, std::optional<double>& out) {
  if (v.kind != ColumnValue::Kind::Double) return false;
  if (v.is_null()) {
    out.reset();
  } else {
    out = std::get<double>(v.payload);
  }
  return true;
}
bool from_column_value(ColumnValue&& v, json::Json& out) {
  if (v.kind != ColumnValue::Kind::Json || v.is_null()) return false;
  out = std::move(std::get<json::Json>(v.payload));
  return true;
}

}  // namespace hx::storage
