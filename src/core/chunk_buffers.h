#pragma once
// Large byte buffers kept for reuse. A file streamed in chunks of several MiB
// would otherwise get a fresh allocation per chunk, every page of it faulted
// in and zero-filled before the first byte arrives; a kept buffer is handed
// out again with its pages already in place. Chunk buffers use plain pages
// (see `take`).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace hx {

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
  std::vector<std::uint8_t> take(std::size_t size);

  // Keeps the buffer for a later `take` when its capacity is within the
  // bounds and there is room; frees it otherwise. Leaves `buffer` empty.
  void give(std::vector<std::uint8_t>&& buffer);

  // The buffers and bytes (by capacity) kept now.
  std::size_t kept_count() const;
  std::size_t kept_bytes() const;

  // Frees every kept buffer.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace hx
