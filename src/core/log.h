#pragma once
// The program's one logger. Its only sink is standard error; every level
// passes. One message is one line:
//   [2026-12-14][17:40:03][app_lib::app::bootstrap][INFO] text
// with date and time in UTC. The target is the module path of the code that
// logs, passed explicitly by the caller.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace hx::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Formats one line (without the final line break) for the given UTC time.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view text);

void write(Level level, std::string_view target, std::string_view text);

// Drops every line from now on: the console MCP program keeps no log, and its
// standard error carries only its failure report.
void disable();

// Replaces the sink (standard error) for tests; an empty function restores it.
using Sink = std::function<void(std::string_view line)>;
void set_sink_for_testing(Sink sink);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace hx::log
