#include "trovel/exports_notify/exports_relay.h"

#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"

namespace hx::trovel {

namespace {

// Set once, never cleared: the relay lives as long as the process.
std::atomic<ExportsChangedRelay*> g_relay{nullptr};

}  // namespace

std::shared_ptr<ExportsChangedRelay> ExportsChangedRelay::create(std::shared_ptr<platform::EventSink> app,
                                                                 std::size_t capacity) {
  return std::shared_ptr<ExportsChangedRelay>(new ExportsChangedRelay(std::move(app), capacity));
}

ExportsChangedRelay::ExportsChangedRelay(std::shared_ptr<platform::EventSink> app, std::size_t capacity)
    : app_(std::move(app)), queue_(capacity) {}

bool ExportsChangedRelay::relay(TrovelExportsChangedEvent event) {
  std::string reason = event.reason;
  if (!queue_.try_send(std::move(event))) {
    log::warn(kExportsNotifyLogTarget, "Dropped trovel exports changed notice ({}): relay queue is full", reason);
    return false;
  }
  schedule_drain();
  return true;
}

void ExportsChangedRelay::schedule_drain() {
  bool expected = false;
  if (!draining_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  Runtime::global().spawn([self = shared_from_this()] { self->drain(); });
}

void ExportsChangedRelay::drain() {
  for (;;) {
    while (auto event = queue_.try_recv()) emit_exports_changed(app_, *event);
    draining_.store(false, std::memory_order_release);
    // A notice queued after the last take but before the flag was cleared
    // found the flag set and started no task: take it over here.
    if (queue_.size() == 0) return;
    bool expected = false;
    if (!draining_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  }
}

void spawn_exports_changed_relay(std::shared_ptr<platform::EventSink> app) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Held by static storage for the rest of the process.
    static auto* holder = new std::shared_ptr<ExportsChangedRelay>(ExportsChangedRelay::create(std::move(app)));
    g_relay.store(holder->get(), std::memory_order_release);
  });
}

void relay_exports_changed(TrovelExportsChangedEvent event) {
  ExportsChangedRelay* relay = g_relay.load(std::memory_order_acquire);
  if (!relay) return;
  relay->relay(std::move(event));
}

}  // namespace hx::trovel
