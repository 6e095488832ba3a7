#pragma once
// The range times of the segment commands. JSON numbers beyond a double's
// range read as infinities, and a start far below zero would overflow the
// shift of every copied timestamp (and any negative start leaves a gap at the
// front of the output), so the start must be a finite number not below 0 and
// the end a finite number.

#include <cmath>
#include <string_view>

#include "core/json.h"

namespace hx::commands {

inline Result<double> read_range_time(const json::ArgReader& args, std::string_view key, bool is_start) {
  auto seconds = HX_TRY(args.req<double>(key));
  if (!std::isfinite(seconds) || (is_start && seconds < 0.0)) {
    return fail(args.invalid_args(
        key, json::invalid_value(json::Json(seconds),
                                 is_start ? "a finite number of seconds not below 0" : "a finite number of seconds")));
  }
  return seconds;
}

}  // namespace hx::commands
