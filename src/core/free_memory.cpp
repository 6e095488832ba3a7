#include "core/free_memory.h"

#include <malloc.h>

#include <mutex>

namespace hx {

void keep_large_blocks_mapped() {
  static std::once_flag fixed;
  std::call_once(fixed, [] {
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  });
}

void give_back_free_memory() {
  keep_large_blocks_mapped();
  (void)::malloc_trim(0);  // whether any page went back does not matter
}

}  // namespace hx
