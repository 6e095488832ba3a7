#pragma once
// Capturing the logger's lines in a test.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace hx::test {

// Takes every log line for its scope (from any thread) instead of the
// normal output.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_sink_for_testing({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when some line so far holds `text`.
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace hx::test
