/*
 * Drives caller-supplied field readers over a parsed JSON value and checks enumeration names,
 * stopping at the first failure. read_record holds no record itself: the readers write straight
 * into the caller's. unit_variant_name matches a name against an accepted list and words its
 * refusal through expected_names.
 */
#include "mcp/record_reading.h"

#include <algorithm>

#include <fmt/format.h>

namespace hx::mcp {

Status read_record(const Json& value, std::string_view expecting, const std::vector<FieldReader>& fields) {
  if (value.is_object()) {
    // Runs parallel to `fields`, so the pass after the loop can tell a missing required member
    // from an optional one left at its default.
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != it.key()) continue;
        // Returns on failure with earlier members already stored, so a caller must drop the record
        // then.
        HX_TRY_STATUS(fields[i].read(it.value()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) return fail(json::missing_field(fields[i].name));
    }
    return ok();
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < value.size()) {
        // With projectId and clips required and mode optional, ["p"] stores projectId and then
        // fails at i = 1.
        HX_TRY_STATUS(fields[i].read(value[i]));
      } else if (fields[i].required) {
        return fail(json::invalid_length(i, fmt::format("{} with {} elements", expecting, fields.size())));
      }
    }
    // Checked after the reads, so an element of the wrong type is reported before a surplus one.
    if (value.size() > fields.size()) return fail(json::invalid_length(value.size(), "fewer elements in array"));
    return ok();
  }
  return fail(json::invalid_type(value, expecting));
}

std::string expected_names(const std::vector<std::string_view>& names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Result<std::string> unit_variant_name(const Json& value, const std::vector<std::string_view>& accepted) {
  auto known = [&](const std::string& name) {
    return std::find(accepted.begin(), accepted.end(), name) != accepted.end();
  };
  auto unknown = [&](const std::string& name) {
    return fail("unknown variant `" + name + "`, " + expected_names(accepted));
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (!known(name)) return unknown(name);
    return name;
  }
  if (value.is_object()) {
    if (value.size() != 1) return fail(json::invalid_value(value, "map with a single key"));
    auto it = value.begin();
    // The name is checked before its value, so {"x": 1} with an unaccepted x is answered as an
    // unknown variant.
    if (!known(it.key())) return unknown(it.key());
    if (!it.value().is_null()) return fail(json::invalid_type(it.value(), "unit"));
    return it.key();
  }
  return fail(json::invalid_type(value, "string or map"));
}

}  // namespace hx::mcp
