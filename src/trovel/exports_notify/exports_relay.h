#pragma once
// The relay that turns notices posted by halvex-mcp into the event
// "trovel-exports-changed" of this program.
//
// The local HTTP server calls `spawn_exports_changed_relay` once, first of
// its start steps; its route for posted notices calls
// `relay_exports_changed`, which never waits: the notice goes into a bounded
// queue, and one drain task at a time on the shared runtime emits the queued
// notices in the order they came. When the queue is full (the page has
// stopped taking events) a notice is dropped with a warn line, so the HTTP
// server is never held up. A notice relayed before the relay exists is
// dropped quietly: each program works without the other.

#include <atomic>
#include <cstddef>
#include <memory>

#include "core/channel.h"
#include "platform/event_sink.h"
#include "trovel/exports_notify/exports_changed.h"

namespace hx::trovel {

inline constexpr std::string_view kExportsNotifyLogTarget = "app_lib::trovel::exports_notify";
inline constexpr std::size_t kExportsChangedRelayCapacity = 1024;

class ExportsChangedRelay : public std::enable_shared_from_this<ExportsChangedRelay> {
 public:
  static std::shared_ptr<ExportsChangedRelay> create(std::shared_ptr<platform::EventSink> app,
                                                     std::size_t capacity = kExportsChangedRelayCapacity);

  // Queues one notice and makes sure a drain task runs. False when the queue
  // is full: the notice is dropped and a warn line written.
  bool relay(TrovelExportsChangedEvent event);

  // Notices waiting to be emitted.
  std::size_t queued() const { return queue_.size(); }

 private:
  ExportsChangedRelay(std::shared_ptr<platform::EventSink> app, std::size_t capacity);
  void schedule_drain();
  void drain();

  std::shared_ptr<platform::EventSink> app_;
  Channel<TrovelExportsChangedEvent> queue_;
  // Set while a drain task owns the queue; at most one emits at a time,
  // which keeps the notices in order.
  std::atomic<bool> draining_{false};
};

// Creates the relay and stores it in the process-wide slot when the slot is
// still empty. A later call leaves the first relay in service and drops its
// own.
void spawn_exports_changed_relay(std::shared_ptr<platform::EventSink> app);

// Hands one posted notice to the relay; without a relay it is dropped.
// Never waits and never fails.
void relay_exports_changed(TrovelExportsChangedEvent event);

}  // namespace hx::trovel
