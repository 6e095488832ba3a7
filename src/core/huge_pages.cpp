/*
 * Maps large working buffers on 2 MiB boundaries and advises huge pages for them when the kernel
 * reports enough free blocks. Allocation rounds the length up, trims the mapping to its aligned
 * part, then asks huge_pages_free_for, which has free_huge_blocks add up the text of
 * /proc/buddyinfo. Freeing repeats the rounding, so it needs the byte count given at allocation.
 */
#include "core/huge_pages.h"

#include <sys/mman.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace hx {

namespace {

constexpr unsigned kHugeOrder = 9;  // 2 MiB in 4 KiB pages

std::size_t rounded(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

}  // namespace

std::optional<std::uint64_t> free_huge_blocks(std::string_view text) {
  // Lines of the form "Node 0, zone   Normal   c0 c1 … c10": the free
  // blocks of each order, order k being 2^k pages.
  std::uint64_t blocks = 0;
  bool any = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t zone = line.find("zone");
    if (line.rfind("Node", 0) != 0 || zone == std::string_view::npos) continue;
    line.remove_prefix(zone + 4);
    // The zone's name, then the counts.
    std::size_t at = line.find_first_not_of(' ');
    if (at == std::string_view::npos) return std::nullopt;
    at = line.find(' ', at);
    unsigned order = 0;
    while (at != std::string_view::npos) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      std::uint64_t count = 0;
      const auto [next, ec] = std::from_chars(line.data() + at, line.data() + line.size(), count);
      // A count must end at a space or at the line's end; one such as "12x" rejects the whole text
      // rather than giving a partial sum.
      if (ec != std::errc{} || (next != line.data() + line.size() && *next != ' ')) return std::nullopt;
      // Three free blocks of order 10 count as 3 << 1 = 6 blocks of 2 MiB; orders below 9 add
      // nothing.
      if (order >= kHugeOrder && order < 64) blocks += count << (order - kHugeOrder);
      ++order;
      at = static_cast<std::size_t>(next - line.data());
    }
    if (order == 0) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return blocks;
}

bool huge_pages_free_for(std::size_t bytes) {
  std::ifstream in("/proc/buddyinfo", std::ios::binary);
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto blocks = free_huge_blocks(text);
  // A buffer of 160 MiB is 80 blocks, so it needs 4 * 80 + 64 = 384 free ones.
  return blocks && *blocks >= 4 * (rounded(bytes) / kHugePageBytes) + 64;
}

void* allocate_huge_aligned(std::size_t bytes) {
  const std::size_t length = rounded(bytes == 0 ? 1 : bytes);
  // One block more than asked for, then the ends that miss a 2 MiB boundary
  // go back.
  const std::size_t mapped = length + kHugePageBytes;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  // For 2 MiB, 4 MiB are mapped: if they start at 3 MiB, the aligned start is 4 MiB and 1 MiB goes
  // back at each end.
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(base, aligned - start);
  if (const std::uintptr_t tail = start + mapped - (aligned + length); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* p = reinterpret_cast<void*>(aligned);
  // The advice comes before the first touch, which is what picks the page size; if it fails, the
  // buffer still works on plain pages.
  if (huge_pages_free_for(length)) (void)::madvise(p, length, MADV_HUGEPAGE);
  return p;
}

void free_huge_aligned(void* p, std::size_t bytes) noexcept {
  if (p) ::munmap(p, rounded(bytes == 0 ? 1 : bytes));
}

}  // namespace hx
