/*
 * Drives the runtime's task threads and blocking pool, the bounded channel and the cancel flag
 * through their public calls. The runtime tests hold blocking jobs on a shared future that the
 * test releases itself, so what is running at each check is known and not left to timing. The
 * channel and flag tests need no runtime.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancel.h"
#include "core/channel.h"
#include "core/runtime.h"

namespace hx {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkDoesNotHoldTaskThreads) {
  // One task thread: while a blocking job runs, another task still runs.
  Runtime rt(1, 2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> done;
  rt.spawn([&] {
    rt.blocking_then(
        [released] {
          released.wait();
          return 41;
        },
        [&](int v) { done.set_value(v + 1); });
  });
  std::promise<void> other;
  rt.spawn([&] { other.set_value(); });
  // The job still waits on release, so this becomes ready only if the one task thread was given
  // back.
  ASSERT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
  EXPECT_EQ(rt.blocking([] { return 7; }).get(), 7);
}

// The blocking pool starts threads as work arrives: jobs that wait for each
// other all run at once up to the bound, and one more waits for a free thread.
TEST(Runtime, BlockingPoolGrowsToItsBound) {
  Runtime rt(1, 3);
  std::atomic<int> running{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::future<int>> jobs;
  for (int i = 0; i < 4; ++i)
    jobs.push_back(rt.blocking([&, released, i] {
      ++running;
      released.wait();
      return i;
    }));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (running.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(running.load(), 3);
  // No job can return before release, whichever thread holds it; the count of 3 above is what
  // shows that the fourth has not started.
  EXPECT_EQ(jobs[3].wait_for(50ms), std::future_status::timeout);
  release.set_value();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(jobs[static_cast<std::size_t>(i)].wait_for(5s), std::future_status::ready);
    EXPECT_EQ(jobs[static_cast<std::size_t>(i)].get(), i);
  }
  // The fourth job counts itself only once it runs, so 4 shows that it was kept and not dropped.
  EXPECT_EQ(running.load(), 4);
}

TEST(Runtime, ThrowingTaskDoesNotStopThePool) {
  Runtime rt(1, 1);
  rt.spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  rt.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Channel, BoundedOrderedAndClosable) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full
  // The channel is full with 1 and 2, so this send can finish only after the recv below takes 1
  // out.
  std::thread producer([&] { EXPECT_TRUE(ch.send(3)); });
  EXPECT_EQ(ch.recv(), 1);
  producer.join();
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_FALSE(ch.recv_for(10ms).has_value());
  ch.close();
  EXPECT_FALSE(ch.send(4));
  // This recv has no time limit, so it would hang if close did not end it.
  EXPECT_FALSE(ch.recv().has_value());
}

TEST(CancelFlag, CopiesShareTheFlag) {
  CancelFlag a;
  CancelFlag b = a;
  EXPECT_FALSE(b.is_cancelled());
  a.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(CancelFlag{}));
}

}  // namespace
}  // namespace hx
