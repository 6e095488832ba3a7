#include "core/channel.h"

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
