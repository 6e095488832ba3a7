#pragma once
// Giving memory back to the system after a long job (a render, an analysis
// run): pictures and buffers of several MiB each come and go from many
// threads, and glibc's arenas keep what they free resident.

namespace hx {

// From the first call on, blocks of 128 KiB and more get mappings of their
// own, returned when freed, and a heap's free top beyond 128 KiB is trimmed
// at a free. glibc otherwise raises both thresholds with every large block
// freed (up to 32 MiB and 64 MiB an arena), so that the same work leaves
// more or less resident by the order its threads freed things in.
void keep_large_blocks_mapped();

// The above, then the free pages inside every arena go back.
void give_back_free_memory();

}  // namespace hx
