#pragma once
// Large working buffers on transparent huge pages where the kernel has free
// 2 MiB blocks to give. Touching a fresh buffer faults in each 4 KiB page
// on its own (about 10 µs a page in a virtual machine with shadow page
// tables, 2.5 ms a MiB), while a 2 MiB page is one fault. An analysis first
// touches some 160 MiB of samples and detector tensors, so the difference
// is a tenth of its processor time.
//
// A huge-page fault in a region that asked for them waits for the kernel to
// compact memory when no free 2 MiB block is left (transparent huge pages on
// "madvise", as Debian ships them): seconds on a machine whose memory is
// full of cache. So a buffer asks for them only while the free blocks
// cover it several times over, as /proc/buddyinfo tells; otherwise it takes
// plain pages.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace hx {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Free 2 MiB blocks (and larger ones, counted as that many 2 MiB blocks) in
// the text of /proc/buddyinfo; none when the text is not of that form.
std::optional<std::uint64_t> free_huge_blocks(std::string_view buddyinfo);

// Whether a buffer of `bytes` should ask for huge pages now: its blocks,
// four times over and 64 more, are free.
bool huge_pages_free_for(std::size_t bytes);

// `bytes` (at least one) on a 2 MiB boundary, its length rounded up to whole
// 2 MiB, asking for huge pages when huge_pages_free_for says so; pages are
// faulted in by their first touch. Throws std::bad_alloc when the kernel
// has no room.
void* allocate_huge_aligned(std::size_t bytes);
void free_huge_aligned(void* p, std::size_t bytes) noexcept;

// Blocks of 2 MiB or more through allocate_huge_aligned, smaller ones as
// std::allocator does.
template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes >= kHugePageBytes ? allocate_huge_aligned(bytes) : ::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kHugePageBytes)
      free_huge_aligned(p, bytes);
    else
      ::operator delete(p, bytes);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// Pixel bytes of a large picture kept for a while (the analysis' samples).
using PictureBytes = std::vector<std::uint8_t, HugePageAllocator<std::uint8_t>>;

}  // namespace hx
