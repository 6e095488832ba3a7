#pragma once
// The graphics adapter of the speech library's DirectML provider, chosen once
// at start-up and published in HALVEX_DIRECTML_DEVICE_ID, and the thread count
// of Parakeet recognisers.

#include <cstdint>
#include <optional>
#include <string_view>

#include "transcription/platform_gpu.h"

namespace hx::transcription {

// Keeps a valid configured index; otherwise picks the hardware adapter with
// the most dedicated memory (the first on ties, indices 0 to 31) and writes
// its index into the variable. Only logs; never fails.
void configure_directml_adapter();
void configure_directml_adapter(GpuAdapterList* adapters, std::string_view list_error);

// min(logical processors, 8), or 2 when the count is unknown (0).
std::uint32_t recognizer_thread_count(unsigned hardware_threads);

}  // namespace hx::transcription
