/*
 * Fills the frame permit channel with its full number of tokens and copies the shared worker
 * counters into a plain array.
 */
#include "video/smart_crop/pipeline/setup/channels.h"

namespace hx::video {

FramePermitPool make_frame_permit_pool() {
  auto [sender, receiver] = make_channel<FramePermitToken>(kFramePermitCount);
  for (std::size_t i = 0; i < kFramePermitCount; ++i) (void)sender.try_send(FramePermitToken{});
  return {std::move(sender), std::move(receiver)};
}

std::array<std::uint64_t, kWorkerCounterCount> WorkerCounters::values() const {
  std::array<std::uint64_t, kWorkerCounterCount> out{};
  // Slots are loaded one by one, so the copy is consistent only once the workers have stopped.
  for (std::size_t i = 0; i < kWorkerCounterCount; ++i) out[i] = slots_[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace hx::video
