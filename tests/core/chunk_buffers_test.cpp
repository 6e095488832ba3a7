#include "core/chunk_buffers.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hx {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

ByteBuffer filled(std::size_t size, std::uint8_t value) { return ByteBuffer(size, value); }

TEST(ChunkBuffers, KeepsOnlyBuffersWithinTheBounds) {
  struct Case {
    std::string name;
    std::vector<std::size_t> given;  // capacities, in order
    std::size_t kept_count;
    std::size_t kept_bytes;
  };
  const std::vector<Case> cases = {
      {"one chunk", {8 * MiB}, 1, 8 * MiB},
      {"smaller than worth keeping", {MiB - 1}, 0, 0},
      {"larger than the upper bound", {ChunkBuffers::kMaxKept + 1}, 0, 0},
      {"at most four buffers", {2 * MiB, 2 * MiB, 2 * MiB, 2 * MiB, 2 * MiB}, 4, 8 * MiB},
      {"at most the byte bound", {32 * MiB, 24 * MiB, 16 * MiB, 8 * MiB}, 3, 64 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkBuffers buffers;
    for (std::size_t size : c.given) {
      auto b = filled(size, 1);
      buffers.give(std::move(b));
      EXPECT_TRUE(b.empty());
    }
    EXPECT_EQ(buffers.kept_count(), c.kept_count);
    EXPECT_EQ(buffers.kept_bytes(), c.kept_bytes);
  }
}

TEST(ChunkBuffers, HandsOutTheSmallestFittingBufferWithItsPagesInPlace) {
  ChunkBuffers buffers;
  auto large = filled(16 * MiB, 7);
  auto small = filled(8 * MiB, 9);
  const auto* small_data = small.data();
  buffers.give(std::move(large));
  buffers.give(std::move(small));

  auto taken = buffers.take(8 * MiB - 100);
  EXPECT_EQ(taken.data(), small_data);
  EXPECT_EQ(taken.size(), 8 * MiB - 100);
  EXPECT_EQ(taken[0], 9);  // not filled again
  EXPECT_EQ(buffers.kept_count(), 1u);
  EXPECT_EQ(buffers.kept_bytes(), 16 * MiB);

  // Grown past its old size: only the new bytes are zero.
  taken.resize(4 * MiB);
  buffers.give(std::move(taken));
  auto grown = buffers.take(6 * MiB);
  EXPECT_EQ(grown.data(), small_data);
  EXPECT_EQ(grown[4 * MiB - 1], 9);
  EXPECT_EQ(grown[4 * MiB], 0);

  // None fits: a fresh zeroed buffer, the kept one stays.
  auto fresh = buffers.take(32 * MiB);
  EXPECT_EQ(fresh.size(), 32 * MiB);
  EXPECT_EQ(fresh[32 * MiB - 1], 0);
  EXPECT_EQ(buffers.kept_count(), 1u);

  buffers.clear();
  EXPECT_EQ(buffers.kept_count(), 0u);
  EXPECT_EQ(buffers.kept_bytes(), 0u);
}

// The kernel copies a body to and from the page cache fastest from a buffer
// that starts on a page; a small one need not.
TEST(ChunkBuffers, LargeBuffersStartOnAPage) {
  ChunkBuffers buffers;
  for (std::size_t size : {64 * std::size_t{1024}, MiB, 8 * MiB + 1, 33 * MiB}) {
    auto b = buffers.take(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4096, 0u) << size;
    b.resize(size * 2);  // grown: still on a page
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4096, 0u) << size;
  }
}

}  // namespace
}  // namespace hx
