/*
 * Checks the layout of a log line and that all five levels reach the sink. The layout test formats
 * a fixed time, while the sink test logs through the free functions and collects what arrives.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"

namespace hx::log {
namespace {

TEST(Log, LineFormatIsUtcWithBracketedFields) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797270003));  // 2026-12-14T17:40:03Z
  EXPECT_EQ(format_line(when, "app_lib::app::bootstrap", Level::Info, "Purged 2 trovel exports missing on disk"),
            "[2026-12-14][17:40:03][app_lib::app::bootstrap][INFO] Purged 2 trovel exports missing on disk");
  const std::pair<Level, const char*> names[] = {{Level::Error, "ERROR"},
                                                 {Level::Warn, "WARN"},
                                                 {Level::Info, "INFO"},
                                                 {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  for (auto [level, name] : names) EXPECT_EQ(level_name(level), name);
}

TEST(Log, EveryLevelReachesTheSink) {
  std::vector<std::string> lines;
  set_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  error("t::a", "e {}", 1);
  warn("t::a", "w");
  info("t::a", "i");
  debug("t::a", "d");
  trace("t::a", "t");
  // The sink holds a reference to the local vector, so it has to be removed before the test
  // returns.
  set_sink_for_testing({});
  ASSERT_EQ(lines.size(), 5u);
  // The search starts after the date and time, which differ on every run.
  EXPECT_NE(lines[0].find("][t::a][ERROR] e 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[4].find("][t::a][TRACE] t"), std::string::npos) << lines[4];
}

}  // namespace
}  // namespace hx::log
