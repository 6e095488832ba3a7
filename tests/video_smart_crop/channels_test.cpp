// The pipeline's queues and the frame permit pool.
#include <thread>

#include <gtest/gtest.h>

#include "video/smart_crop/plumbing/channels.h"

namespace hx::video {
namespace {

TEST(PipelineChannels, JobQueuesHoldSixteenAndThePoolTwentyFour) {
  auto [face_tx, face_rx] = make_job_queue<FaceJob>();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(face_tx.try_send(FaceJob{}));
  EXPECT_FALSE(face_tx.try_send(FaceJob{}));  // a sender would wait now
  EXPECT_EQ(face_tx.len(), 16u);

  FramePermitPool pool = make_frame_permit_pool();
  // Permits are tokens waiting in the pool's own queue, so 24 waiting means none in flight.
  EXPECT_EQ(pool.receiver.len(), 24u);
  EXPECT_EQ(pool.in_flight(), 0u);
}

TEST(PipelineChannels, PermitsTravelWithTheirJobsAndComeBack) {
  FramePermitPool pool = make_frame_permit_pool();
  auto [object_tx, object_rx] = make_job_queue<ObjectWorkItem>();
  auto frame = std::make_shared<const FrameJob>();
  for (int i = 0; i < 16; ++i) {
    // Taking the token and building the permit are separate steps: the permit only gives a token
    // back when it is destroyed. Each permit therefore needs one receive before it.
    ASSERT_TRUE(pool.receiver.try_recv());
    ASSERT_TRUE(object_tx.try_send(ObjectFrameJob{ObjectFramePermit(pool.sender), frame}));
  }
  ASSERT_TRUE(pool.receiver.try_recv());
  // This is the 17th job for 16 places. The temporary is destroyed after the refused send, which
  // takes the count from 17 back to 16.
  EXPECT_FALSE(object_tx.try_send(ObjectFrameJob{ObjectFramePermit(pool.sender), frame}));
  EXPECT_EQ(pool.in_flight(), 16u) << "the unsent job gave its permit back";
  {
    // Receiving moves the permit out of the queue together with the job, so the count drops only
    // when job leaves this scope.
    auto job = object_rx.recv();
    ASSERT_TRUE(job);
    EXPECT_EQ(pool.in_flight(), 16u);
  }
  EXPECT_EQ(pool.in_flight(), 15u);
  object_rx.reset();  // a worker that ends drops its waiting jobs, and their permits
  EXPECT_EQ(pool.in_flight(), 0u);
  // The dropped jobs have also let go of the shared frame, leaving just the local pointer.
  EXPECT_EQ(frame.use_count(), 1);
}

TEST(PipelineChannels, PermitGivenBackAfterThePoolIsGoneIsDropped) {
  std::unique_ptr<ObjectFramePermit> permit;
  {
    FramePermitPool pool = make_frame_permit_pool();
    ASSERT_TRUE(pool.receiver.try_recv());
    // Held on the heap so that the permit outlives the pool, whose scope ends first.
    permit = std::make_unique<ObjectFramePermit>(pool.sender);
  }
  permit.reset();  // no pool left: nothing happens
  SUCCEED();
}

TEST(FrameStore, LetGoFramesLendTheirBuffersToTheNext) {
  auto store = FrameStore::make(2);
  auto first = store->frame(600);
  ASSERT_EQ(first->pixels.size(), 600u);
  first->placed->pixels.resize(90);
  // The addresses are kept to show that the same allocation returns, which equal sizes alone would
  // not prove.
  const std::uint8_t* pixels = first->pixels.data();
  const std::uint8_t* placed = first->placed->pixels.data();
  first.reset();
  EXPECT_EQ(store->kept(), (std::pair<std::size_t, std::size_t>(1, 1)));

  auto second = store->frame(500);  // the kept buffers, cut to the new size
  EXPECT_EQ(second->pixels.data(), pixels);
  EXPECT_EQ(second->pixels.size(), 500u);
  EXPECT_EQ(second->placed->pixels.data(), placed);
  EXPECT_EQ(store->kept(), (std::pair<std::size_t, std::size_t>(0, 0)));

  // A placed frame still held elsewhere stays with its holder; the store
  // keeps no more than its limit; frames outlive the store's last handle.
  auto shared_placed = second->placed;
  std::vector<std::shared_ptr<FrameJob>> many;
  // The store has nothing to lend while second is alive, so these frames cannot take over its
  // buffers.
  for (int i = 0; i < 4; ++i) many.push_back(store->frame(10));
  // The frame's pixels go back to the store, but its placed part does not, because shared_placed
  // still holds it.
  second.reset();
  EXPECT_EQ(shared_placed->pixels.data(), placed);
  EXPECT_EQ(store->kept().first, 1u);
  std::weak_ptr<FrameStore> watch = store;
  store.reset();
  // The frames in many keep the store alive until the last of them is gone.
  EXPECT_FALSE(watch.expired());
  many.clear();
  EXPECT_TRUE(watch.expired());
}

TEST(PipelineChannels, CountersAddFromManyThreads) {
  SharedCounters counters;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counters] {
      for (int i = 0; i < 1000; ++i) {
        counters.workers->add(WorkerCounter::FaceBatches, 1);
        counters.face_preprocess_us->fetch_add(2, std::memory_order_relaxed);
      }
    });
  }
  // Joining makes the relaxed additions visible to the reads below. Four threads with 1000 rounds
  // give 4000 and, at 2 a round, 8000; a lost update would show as a smaller total.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters.workers->get(WorkerCounter::FaceBatches), 4000u);
  EXPECT_EQ(counters.workers->values()[10], 0u);
  EXPECT_EQ(counters.face_preprocess_us->load(), 8000u);
}

}  // namespace
}  // namespace hx::video
