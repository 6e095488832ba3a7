#pragma once
// The frame both detector policies share: the workers answer samples out of
// order, the policy decides them in sample order, and a sample that waits for
// its tiled recovery holds back every sample after it.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/channel.h"

namespace hx::video {

// Base results by sample index, released in index order. `Base` has a
// `frame` pointer with the sample's `index`.
template <typename Base>
class SampleOrder {
 public:
  void add(Base base) {
    const std::uint64_t index = base.frame->index;
    buffer_.insert_or_assign(index, std::move(base));
  }

  // Hands the buffered results to `decide` in index order until the next one
  // is missing or `held()` turns true. False when `decide` fails.
  template <typename Held, typename Decide>
  bool release(Held held, Decide decide) {
    while (!held()) {
      auto it = buffer_.find(next_index_);
      if (it == buffer_.end()) return true;
      Base base = std::move(it->second);
      buffer_.erase(it);
      if (!decide(std::move(base))) return false;
    }
    return true;
  }

  // The sample at the head of the order is finished.
  void advance() { ++next_index_; }

  // The base pass announced how many samples there are.
  void complete(std::uint64_t count) {
    expected_ = count;
    base_complete_ = true;
  }

  bool finished() const { return base_complete_ && next_index_ == expected_; }

 private:
  std::map<std::uint64_t, Base> buffer_;
  std::uint64_t next_index_ = 0;
  std::uint64_t expected_ = 0;
  bool base_complete_ = false;
};

// A sample in its tiled recovery pass: its base result and the tile answers
// gathered so far.
template <typename Base, typename Item>
struct TileRecovery {
  Base base;
  std::vector<Item> tile_items;
  std::uint64_t remaining = 0;
  std::uint64_t tile_passes = 0;
  std::uint64_t recovery_ms = 0;

  // Adds one tile's answer; true when it was the last one.
  bool add(std::vector<Item>& items, std::uint64_t duration_ms) {
    for (auto& item : items) tile_items.push_back(std::move(item));
    recovery_ms += duration_ms;
    return --remaining == 0;
  }
};

// The policies' common half, over the derived policy's `held()` (true while
// the head sample waits for something other than its base result),
// `decide(Base)` and `complete_recovery()` (the last tile answer is in
// `pending_`), each false when the thread must end.
template <typename Derived, typename Base, typename Item>
class OrderedPolicy {
 public:
  // The thread's loop: receives until every announced sample is finished,
  // the cancel flag is seen before a receive, the input closes, or the
  // derived `handle` answers false.
  template <typename Message>
  void run_loop(const Receiver<Message>& results, const CancelFlag& cancel) {
    for (;;) {
      if (order_.finished()) return;
      if (cancel.is_cancelled()) return forward_queued_failure(results);
      auto message = results.recv();
      if (!message) return;
      // A loop that ends early (the run cancelled, or the workers' queue
      // gone because a worker failed) still hands on a failure queued behind.
      if (!self().handle(std::move(*message))) return forward_queued_failure(results);
    }
  }

 protected:
  using Pending = TileRecovery<Base, Item>;

  bool on_base(Base base) {
    order_.add(std::move(base));
    return release();
  }

  bool on_tile(std::vector<Item>& items, std::uint64_t duration_ms) {
    if (!pending_) return true;
    if (!pending_->add(items, duration_ms)) return true;
    if (!self().complete_recovery()) return false;
    return release();
  }

  bool on_complete(std::uint64_t count) {
    order_.complete(count);
    return release();
  }

  bool release() {
    return order_.release([this] { return pending_.has_value() || self().held(); },
                          [this](Base base) { return self().decide(std::move(base)); });
  }

  SampleOrder<Base> order_;
  std::optional<Pending> pending_;

 private:
  // A worker's failure, sent before it cancelled the run, still reaches the
  // spool: the run ends with it rather than "cancelled". The spooler keeps
  // the first failure it gets.
  template <typename Message>
  void forward_queued_failure(const Receiver<Message>& results) {
    while (auto message = results.try_recv())
      if (self().forward_failure(*message)) return;
  }

  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace hx::video
