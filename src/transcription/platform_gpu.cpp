/*
 * Answers the GPU queries on a platform without adapters: the list already ends at index 0, and
 * opening it succeeds instead of failing.
 */
#include "transcription/platform_gpu.h"

#include <memory>

namespace hx::transcription {
namespace {

class NoAdapters final : public GpuAdapterList {
 public:
  std::optional<Result<GpuAdapterDesc>> adapter(std::uint32_t) override { return std::nullopt; }
};

}  // namespace

Result<std::unique_ptr<GpuAdapterList>> open_gpu_adapter_list() {
  return std::unique_ptr<GpuAdapterList>(std::make_unique<NoAdapters>());
}

bool directml_available() { return false; }

}  // namespace hx::transcription
