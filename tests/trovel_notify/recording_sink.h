#pragma once
// An event sink that records every event and lets a test wait, boundedly,
// for a number of them to arrive.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_sink.h"

namespace hx::test {

struct RecordedEvent {
  std::string name;
  json::Json payload;
};

class RecordingSink : public platform::EventSink {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::unique_lock lock(mutex_);
    // A gate lets a test hold the emitting thread inside the sink.
    gate_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    events_.push_back({std::string(event), payload});
    arrived_.notify_all();
  }

  // Waits up to five seconds for at least `count` events; answers them all.
  std::vector<RecordedEvent> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= count; });
    return events_;
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  void close_gate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    gate_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable gate_;
  std::vector<RecordedEvent> events_;
  bool open_ = true;
};

}  // namespace hx::test
