/*
 * Checks memory made of 2 MiB blocks, from the kernel's list of free blocks up to a container that
 * uses them. Parsing is tested on fixed text, so those results do not depend on the machine. The
 * allocation test runs against the live kernel: it asks whether blocks are free, allocates, asks
 * again, and then reads the mapping's flags back from /proc/self/smaps. The container test looks
 * only at alignment and at bytes surviving growth.
 */
#include "core/huge_pages.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hx {
namespace {

// The counts after the zone name go by order, starting at 0, and the result is in blocks of order
// 9. A higher order counts double for each step: 7 of order 9 and 3 of order 10 give 7 + 3 * 2 =
// 13.
TEST(HugePages, CountsFreeTwoMegabyteBlocksInBuddyinfo) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::uint64_t> blocks;
  };
  // Zero and nullopt differ: a zone whose blocks are all too small gives 0, while text with no
  // readable zone counts gives nullopt.
  const std::vector<Case> cases = {
      {"one zone, orders 9 and 10", "Node 0, zone   Normal   100  50  20  10   5   3   2   1   1   7   3\n", 7 + 3 * 2},
      {"three zones add up",
       "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      2\n"
       "Node 0, zone    DMA32      5      4      3      2      1      1      1      1      1      4     10\n"
       "Node 0, zone   Normal   1200    800    300    100     20      5      2      0      0      0      1\n",
       (1 + 4) + (4 + 20) + 2},
      {"small blocks only", "Node 0, zone   Normal   9000 4000 100 10 1 0 0 0 0 0 0\n", 0},
      {"a kernel with fewer orders", "Node 0, zone   Normal   4 3 2 1\n", 0},
      {"a kernel with more orders (order 11 is two blocks of order 10)",
       "Node 0, zone   Normal   0 0 0 0 0 0 0 0 0 1 1 1\n", 1 + 2 + 4},
      {"two nodes", "Node 0, zone   Normal 0 0 0 0 0 0 0 0 0 2 0\nNode 1, zone   Normal 0 0 0 0 0 0 0 0 0 3 0\n", 5},
      {"no trailing newline", "Node 0, zone   Normal 0 0 0 0 0 0 0 0 0 0 1", 2},
      {"empty", "", std::nullopt},
      {"not buddyinfo", "MemTotal:       24000000 kB\n", std::nullopt},
      {"a zone without counts", "Node 0, zone   Normal\n", std::nullopt},
      {"a count that is not a number", "Node 0, zone   Normal 0 0 x 0\n", std::nullopt},
      {"a negative count", "Node 0, zone   Normal 0 -1 0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(free_huge_blocks(c.text), c.blocks);
  }
}

// The mapping holding `p` in /proc/self/smaps: its VmFlags line.
std::string vm_flags_of(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  while (std::getline(smaps, line)) {
    unsigned long long begin = 0, end = 0;
    // A mapping's header starts with its address range, and its first space comes before any
    // colon. A field line such as "Size:" has the colon first, so it cannot change which mapping
    // is current.
    if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
      // The end address is exclusive, so an address on the border belongs to the next mapping.
      inside = at >= begin && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

TEST(HugePages, AllocatesWholeAlignedBlocksThatHoldTheirBytes) {
  // The sizes sit around the block edges: one byte, one short of a block, exactly one block, and 5
  // bytes into a fourth.
  for (std::size_t bytes : {std::size_t{1}, kHugePageBytes - 1, kHugePageBytes, 3 * kHugePageBytes + 5}) {
    SCOPED_TRACE(bytes);
    const bool free_before = huge_pages_free_for(bytes);
    auto* p = static_cast<std::uint8_t*>(allocate_huge_aligned(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePageBytes, 0u);
    // Fresh pages read as zero and hold what is written to the last byte.
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[bytes - 1], 0);
    std::memset(p, 0x5a, bytes);
    EXPECT_EQ(p[bytes - 1], 0x5a);
    // The mapping asks for huge pages only while the kernel has the blocks
    // free, as read just before and just after it was made.
    const bool free_after = huge_pages_free_for(bytes);
    const std::string flags = vm_flags_of(p);
    ASSERT_FALSE(flags.empty());
    // Other processes can take or free blocks in between, so the flag is compared only when both
    // readings agree.
    if (free_before == free_after) { EXPECT_EQ(flags.find(" hg") != std::string::npos, free_before) << flags; }
    free_huge_aligned(p, bytes);
  }
}

TEST(HugePages, PictureBytesKeepSmallBuffersOnTheHeap) {
  PictureBytes small(1000, 3);
  EXPECT_EQ(small[999], 3);
  PictureBytes large(kHugePageBytes + 10, 4);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % kHugePageBytes, 0u);
  EXPECT_EQ(large[kHugePageBytes + 9], 4);
  // The old size was one block and 10 bytes, so index kHugePageBytes + 9 is the last old byte and
  // must still be 4, while the added bytes are 6.
  large.resize(8 * kHugePageBytes, 6);  // grows into a new block, the old bytes kept
  EXPECT_EQ(large[kHugePageBytes + 9], 4);
  EXPECT_EQ(large.back(), 6);
}

}  // namespace
}  // namespace hx
