/*
 * Builds one UTC line per message and hands it to the installed sink, or to standard error when
 * that sink is empty. Writing and replacing the sink share one mutex, so lines from several
 * threads do not mix.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace hx::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, so logging also works while other statics are still being initialised.
Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view text) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), text);
}

void write(Level level, std::string_view target, std::string_view text) {
  std::string line = format_line(std::chrono::system_clock::now(), target, level, text);
  // Held while the sink runs, and not recursive: a sink must not log or replace itself.
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void disable() {
  // A callable that does nothing, since an empty one would select standard error.
  set_sink_for_testing([](std::string_view) {});
}

void set_sink_for_testing(Sink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace hx::log
