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
  // The lines with their "[date][time]" start cut off: "[target][LEVEL] text".
  std::vector<std::string> tails() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      std::size_t at = 0;
      for (int i = 0; i < 2 && at != std::string::npos; ++i) at = line.find(']', at + (i ? 1 : 0));
      out.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    return out;
  }
  // The texts of the warning lines, after their "[WARN] ".
  std::vector<std::string> warnings() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (auto at = l.find("[WARN] "); at != std::string::npos) out.push_back(l.substr(at + 7));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace hx::test
