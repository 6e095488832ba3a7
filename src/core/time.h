#pragma once
// Timestamps as RFC 3339 texts in UTC: date, "T", time to the second, a
// fraction only when the sub-second part is not zero (3 digits for whole
// milliseconds, else 6 for whole microseconds, else 9), then "+00:00".

#include <chrono>
#include <string>

namespace hx::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

std::string rfc3339(TimePoint t);
// The current time; an operation reads it once and reuses the text.
std::string now_rfc3339();

// Media times are seconds as doubles.
using Seconds = double;

}  // namespace hx::time
