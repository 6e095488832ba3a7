/*
 * Formats UTC timestamps by splitting a time point into whole seconds and a nanosecond remainder.
 */
#include "core/time.h"

#include <ctime>

#include <fmt/format.h>

namespace hx::time {

std::string rfc3339(TimePoint t) {
  using namespace std::chrono;
  // Rounding down keeps the remainder non-negative before 1970 too: -0.5 s gives second -1 and
  // 500,000,000 ns.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = Clock::to_time_t(time_point_cast<Clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // 120,000,000 ns gives ".120", 250,000 gives ".000250" and 1,500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339(time_point_cast<std::chrono::nanoseconds>(Clock::now())); }

}  // namespace hx::time
