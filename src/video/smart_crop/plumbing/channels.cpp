/*
 * Fills the permit pool and recycles the pixel buffers of sample frames. A new frame takes up to
 * two buffers from the store's free lists, and the deleter of its shared pointer hands them back
 * when the last holder lets go. One mutex guards both lists, since that holder may be on another
 * thread.
 */
#include "video/smart_crop/plumbing/channels.h"

namespace hx::video {

FramePermitPool make_frame_permit_pool() {
  auto [sender, receiver] = make_channel<FramePermitToken>(kFramePermitCount);
  for (std::size_t i = 0; i < kFramePermitCount; ++i) (void)sender.try_send(FramePermitToken{});
  return {std::move(sender), std::move(receiver)};
}

// The private constructor leaves this as the way in, so that shared_from_this in frame() finds an
// owning pointer.
std::shared_ptr<FrameStore> FrameStore::make(std::size_t kept) {
  return std::shared_ptr<FrameStore>(new FrameStore(kept));
}

std::shared_ptr<FrameJob> FrameStore::frame(std::size_t bytes) {
  PictureBytes pixels, placed;
  {
    std::lock_guard lock(mutex_);
    if (!samples_.empty()) {
      pixels = std::move(samples_.back());
      samples_.pop_back();
    }
    if (!placed_.empty()) {
      placed = std::move(placed_.back());
      placed_.pop_back();
    }
  }
  if (pixels.capacity() < bytes)
    pixels = PictureBytes(bytes);
  else
    pixels.resize(bytes);
  auto* job = new FrameJob;
  job->pixels = std::move(pixels);
  job->placed->pixels = std::move(placed);
  return std::shared_ptr<FrameJob>(job, [store = shared_from_this()](FrameJob* done) {
    store->take_back(*done);
    delete done;
  });
}

void FrameStore::take_back(FrameJob& job) {
  // Declared before the lock, so a buffer over the limit is freed after the mutex is released.
  PictureBytes placed;
  // A placed frame still held apart from its job keeps its pixels.
  if (job.placed && job.placed.use_count() == 1) placed = std::move(job.placed->pixels);
  std::lock_guard lock(mutex_);
  if (job.pixels.capacity() > 0 && samples_.size() < limit_) samples_.push_back(std::move(job.pixels));
  if (placed.capacity() > 0 && placed_.size() < limit_) placed_.push_back(std::move(placed));
}

std::pair<std::size_t, std::size_t> FrameStore::kept() const {
  std::lock_guard lock(mutex_);
  return {samples_.size(), placed_.size()};
}

std::array<std::uint64_t, kWorkerCounterCount> WorkerCounters::values() const {
  std::array<std::uint64_t, kWorkerCounterCount> out{};
  for (std::size_t i = 0; i < kWorkerCounterCount; ++i) out[i] = slots_[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace hx::video
