#pragma once
// A stand-in for the system opener that records what it was asked to open.
// Reveal applies the same path checks as the real one; `fail_with` makes
// every call fail with that text after it is recorded.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace hx::test {

class RecordingOpener final : public platform::Opener {
 public:
  struct Call {
    std::string operation;  // "open_path", "reveal" or "open_url"
    std::string target;
    bool operator==(const Call&) const = default;
  };

  Status open_path(const std::string& path) override { return record("open_path", path); }

  Status reveal(const std::filesystem::path& path) override {
    auto target = platform::reveal_target(path);
    if (!target) return fail(std::move(target.error()));
    return record("reveal", target->string());
  }

  Status open_url(const std::string& url) override {
    HX_TRY_STATUS(platform::check_openable_url(url));
    return record("open_url", url);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 private:
  Status record(std::string operation, std::string target) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(operation), std::move(target)});
    if (failure_) return fail(*failure_);
    return ok();
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
};

}  // namespace hx::test
