#pragma once
// Large byte buffers kept for reuse. A file streamed in chunks of several MiB
// would otherwise get a fresh allocation per chunk, every page of it faulted
// in and zero-filled before the first byte arrives; a kept buffer is handed
// out again with its pages already in place. Chunk buffers use plain pages
// (see `take`).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace hx {

// Allocates a block of 64 KiB or more on a page boundary and smaller ones as
// `std::allocator` does. The kernel copies a large body to and from the page
// cache faster when the user buffer starts on a page than at the 16-byte
// offset `malloc` gives a block of its own mapping.
template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  static constexpr std::size_t kAlignedFrom = std::size_t{64} << 10;
  static constexpr std::align_val_t kAlignment{4096};

  LargeBufferAllocator() noexcept = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes >= kAlignedFrom ? ::operator new(bytes, kAlignment) : ::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kAlignedFrom)
      ::operator delete(p, bytes, kAlignment);
    else
      ::operator delete(p, bytes);
  }
  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

// The bytes of a request or answer body, possibly several MiB.
using ByteBuffer = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

class ChunkBuffers {
 public:
  // Buffers smaller than this are not worth keeping; larger than the upper
  // bound are freed at once.
  static constexpr std::size_t kMinKept = std::size_t{1} << 20;
  static constexpr std::size_t kMaxKept = std::size_t{64} << 20;
  // At most this many buffers and this many bytes (by capacity) stay kept.
  static constexpr std::size_t kMaxBuffers = 4;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  // The one set the whole program shares.
  static ChunkBuffers& shared();

  // A buffer of `size` bytes. A recycled one keeps whatever bytes it held:
  // the caller overwrites them (only bytes beyond its previous size are
  // zero-filled).
  ByteBuffer take(std::size_t size);

  // Keeps the buffer for a later `take` when its capacity is within the
  // bounds and there is room; frees it otherwise. Leaves `buffer` empty.
  void give(ByteBuffer&& buffer);

  // The buffers and bytes (by capacity) kept now.
  std::size_t kept_count() const;
  std::size_t kept_bytes() const;

  // Frees every kept buffer.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<ByteBuffer> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace hx
