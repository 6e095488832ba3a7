#include "core/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hx {
namespace {

using namespace std::chrono_literals;

TEST(ChannelEnds, LastSenderClosesAfterTheWaitingMessages) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> second = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(second.send(2));
  tx.reset();
  EXPECT_EQ(rx.try_recv(), 1);  // still open: one sender left
  second.reset();
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelEnds, TryAndTimedReceiveTellEmptyTimeoutAndClosedApart) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(20ms), std::unexpected(RecvError::Timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.recv_timeout(1s), 7);
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(1s), std::unexpected(RecvError::Closed));
}

TEST(ChannelEnds, WaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(1);
  std::thread dropper([tx = std::move(tx)]() mutable { tx.reset(); });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s), std::unexpected(RecvError::Closed));
  dropper.join();
}

TEST(ChannelEnds, WaitingSenderFailsWhenTheReceiverGoesAndMessagesAreDropped) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  auto first = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(first));
  std::atomic<bool> result{true};
  std::thread blocked([&, tx] { result = tx.send(std::make_shared<int>(2)); });  // waits: full
  rx.reset();
  blocked.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(first.use_count(), 1);  // the waiting message was let go
  EXPECT_FALSE(tx.send(std::make_shared<int>(3)));
  EXPECT_FALSE(tx.try_send(std::make_shared<int>(3)));
}

TEST(ChannelEnds, UnboundedSendsNeverWaitAndLenCounts) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(tx.len(), 10000u);
  EXPECT_EQ(rx.len(), 10000u);
  EXPECT_EQ(rx.recv(), 0);
  EXPECT_EQ(tx.len(), 9999u);
}

TEST(ChannelEnds, DirectCloseStillWorks) {
  Channel<int> ch(unbounded);
  EXPECT_TRUE(ch.is_unbounded());
  EXPECT_TRUE(ch.send(1));
  ch.close();
  EXPECT_FALSE(ch.send(2));
  EXPECT_EQ(ch.poll(), 1);
  EXPECT_EQ(ch.poll(), std::unexpected(RecvError::Closed));
}

// Many producers on a small bounded channel with one consumer, senders let go
// from their own threads; every message arrives once and the close is seen
// only after the last.
// One thread waits on two channels through a doorbell: every message, the
// last sender's exit and a direct close move the count, and a ring that came
// before the wait is not lost.
TEST(Doorbell, OneWaiterOverTwoChannels) {
  auto bell = std::make_shared<Doorbell>();
  auto [a_tx, a_rx] = make_channel<int>(4);
  auto [b_tx, b_rx] = make_unbounded_channel<int>();
  const std::uint64_t before = bell->rings();
  a_rx.attach(bell);
  EXPECT_GT(bell->rings(), before);  // attaching rings, so waiting messages are looked at

  std::uint64_t seen = bell->rings();
  EXPECT_TRUE(b_tx.try_send(7));
  EXPECT_FALSE(bell->wait_past(seen, 1ms));  // b not attached yet
  b_rx.attach(bell);
  seen = bell->rings();
  EXPECT_TRUE(b_tx.send(8));
  EXPECT_TRUE(bell->wait_past(seen, 0ms));  // rang before the wait began

  // A waiter woken by each of the other thread's steps in turn.
  std::vector<int> got;
  std::thread waiter([&, a = std::move(a_rx), b = std::move(b_rx)] {
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      const std::uint64_t at = bell->rings();
      auto x = a.try_recv();
      if (x) got.push_back(*x);
      if (!x && x.error() == RecvError::Closed) a_open = false;
      auto y = b.try_recv();
      if (y) got.push_back(*y);
      if (!y && y.error() == RecvError::Closed) b_open = false;
      if (!x && !y && (a_open || b_open)) bell->wait_past(at, 10s);
    }
  });
  EXPECT_TRUE(a_tx.send(1));
  EXPECT_TRUE(b_tx.send(2));
  a_tx.reset();  // the last sender of a
  b_tx.reset();
  waiter.join();  // would wait the full 10 s a step if a ring were missed
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 7, 8}));
}

TEST(ChannelEnds, ManyThreadStress) {
  constexpr int kProducers = 8;
  constexpr int kEach = 800;
  auto [tx, rx] = make_channel<int>(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
      tx.reset();
    });
  }
  tx.reset();
  std::vector<int> seen(kProducers * kEach, 0);
  std::vector<int> last(kProducers, -1);
  std::size_t count = 0;
  for (;;) {
    auto got = (count % 3 == 0) ? rx.try_recv() : rx.recv_timeout(10s);
    if (!got) {
      if (got.error() == RecvError::Closed) break;
      continue;
    }
    const int p = *got / kEach;
    EXPECT_GT(*got, last[p]);  // per-producer order holds
    last[p] = *got;
    ++seen[*got];
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, seen.size());
  EXPECT_EQ(std::accumulate(seen.begin(), seen.end(), 0), kProducers * kEach);
}

}  // namespace
}  // namespace hx
