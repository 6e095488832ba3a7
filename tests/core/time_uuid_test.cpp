/*
 * Checks the text form of time stamps and of random UUIDs. Fixed time points are compared with
 * exact strings, while the current time and new identifiers, which differ on each run, are matched
 * against a pattern.
 */
#include <chrono>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/time.h"
#include "core/uuid.h"

namespace hx {
namespace {

using namespace std::chrono;

TEST(Rfc3339, FractionOnlyWhenNonZeroWithShortestUnit) {
  const time::TimePoint base = time::TimePoint(seconds(1765733403));  // 2025-12-14T17:30:03Z
  // The fraction has three, six or nine digits, the fewest that hold the value exactly: 120 ms
  // gives .120, and 5 ns needs all nine.
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2025-12-14T17:30:03+00:00"},
      {milliseconds(120), "2025-12-14T17:30:03.120+00:00"},
      {microseconds(1), "2025-12-14T17:30:03.000001+00:00"},
      {nanoseconds(5), "2025-12-14T17:30:03.000000005+00:00"},
      {nanoseconds(999999999), "2025-12-14T17:30:03.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(time::rfc3339(base + c.extra), c.text);
  EXPECT_EQ(time::rfc3339(time::TimePoint(seconds(0))), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, NowIsUtcWithOffsetNeverZ) {
  const std::string now = time::now_rfc3339();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << now;
}

TEST(Uuid, V4LowerCaseAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = uuid_v4();
    // The 4 that opens the third group is the version, and 8, 9, a or b opening the fourth carries
    // the variant bits.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_TRUE(is_uuid_text(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(is_uuid_text("0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace hx
