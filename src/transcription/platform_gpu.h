#pragma once
// Our layer in place of the GPU interfaces of the speech engines. This
// platform has neither DXGI nor DirectML: no adapter is ever listed and the
// DirectML execution provider is reported unavailable, so recognisers run on
// the CPU and say so.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace hx::transcription {

// One graphics adapter as the adapter enumeration describes it.
struct GpuAdapterDesc {
  std::u16string description;  // UTF-16, possibly NUL-padded
  std::uint64_t dedicated_video_memory = 0;
  std::uint32_t flags = 0;
};
inline constexpr std::uint32_t kAdapterFlagSoftware = 2;

// The adapter enumeration: the adapter at an index, none past the end, or the
// text of a description that could not be read.
class GpuAdapterList {
 public:
  virtual ~GpuAdapterList() = default;
  virtual std::optional<Result<GpuAdapterDesc>> adapter(std::uint32_t index) = 0;
};

// The system's adapters, or the text of why they cannot be listed. Here: an
// empty list.
Result<std::unique_ptr<GpuAdapterList>> open_gpu_adapter_list();

// Whether the DirectML execution provider can run here: never on this platform.
bool directml_available();

}  // namespace hx::transcription
