#include "core/chunk_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace hx {

namespace {

// Maps every page of a fresh buffer in one call rather than one fault per
// page as the zero-fill first touches them (2048 faults for 8 MiB). Where
// the kernel cannot (before Linux 5.14), the pages fault in as before.
void populate(std::uint8_t* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

}  // namespace

ChunkBuffers& ChunkBuffers::shared() {
  static ChunkBuffers* buffers = new ChunkBuffers();  // never destroyed: bodies may be freed during exit
  return *buffers;
}

ByteBuffer ChunkBuffers::take(std::size_t size) {
  ByteBuffer out;
  if (size >= kMinKept / 2) {
    std::lock_guard lock(mutex_);
    // The smallest kept buffer that holds `size` without growing.
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].capacity() >= size && (best == kept_.size() || kept_[i].capacity() < kept_[best].capacity()))
        best = i;
    }
    if (best != kept_.size()) {
      out = std::move(kept_[best]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
      kept_bytes_ -= out.capacity();
    }
  }
  // A fresh buffer takes plain pages: a chunk buffer is kept and handed out
  // again, so its faults are paid once, while asking for huge pages makes
  // each fault wait for the kernel to compact memory when free memory is
  // fragmented (with transparent huge pages on "madvise", as Debian ships
  // them), a stall of seconds on a machine whose memory is full of cache.
  if (out.capacity() < size) {
    out.reserve(size);
    if (size >= kMinKept / 2) populate(out.data(), size);
  }
  out.resize(size);
  return out;
}

void ChunkBuffers::give(ByteBuffer&& buffer) {
  ByteBuffer owned = std::move(buffer);
  const std::size_t capacity = owned.capacity();
  if (capacity < kMinKept || capacity > kMaxKept) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() >= kMaxBuffers || kept_bytes_ + capacity > kMaxBytes) return;
  kept_bytes_ += capacity;
  kept_.push_back(std::move(owned));
}

std::size_t ChunkBuffers::kept_count() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::size_t ChunkBuffers::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

void ChunkBuffers::clear() {
  std::vector<ByteBuffer> freed;
  std::lock_guard lock(mutex_);
  freed.swap(kept_);
  kept_bytes_ = 0;
}

}  // namespace hx
