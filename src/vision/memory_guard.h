#pragma once
// Process and system memory as the guarded evaluation watches it: a snapshot
// of the counters, the pressure tests and their thresholds, the process-wide
// flag that sends every GPU model to the CPU, the private-commit growth
// trend, and the controlled stop when memory stays short.
//
// On Linux the counters come from /proc: VmRSS and VmHWM for the working
// set and its peak, RssAnon plus VmSwap for the private commit, VmSwap for
// the page file, MemAvailable and MemTotal for physical memory, the free
// part of the 47-bit user address space for virtual memory, and the entries
// of /proc/self/fd for the handle count.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vision/types.h"

namespace hx::vision {

struct ResourceSnapshot {
  std::uint64_t working_set_mib = 0;
  std::uint64_t peak_working_set_mib = 0;
  std::uint64_t private_commit_mib = 0;
  std::uint64_t pagefile_mib = 0;
  std::uint64_t physical_available_mib = 0;
  std::uint64_t physical_total_mib = 0;
  std::uint64_t virtual_available_mib = 0;
  std::uint32_t handles = 0;
  std::uint32_t memory_load_pct = 0;
};

// "working_set_mib={} peak_working_set_mib={} private_commit_mib={}
// pagefile_mib={} handles={} memory_load_pct={} physical_available_mib={}
// physical_total_mib={} virtual_available_mib={}"
std::string snapshot_text(const ResourceSnapshot& s);

// A snapshot from the texts of /proc/self/status and /proc/meminfo and the
// number of open descriptors; none when a field is missing.
std::optional<ResourceSnapshot> snapshot_from_proc(std::string_view status, std::string_view meminfo,
                                                   std::uint32_t open_descriptors);

// The current process's snapshot, or none when the counters cannot be read.
std::optional<ResourceSnapshot> take_resource_snapshot();

// private commit > 4096 MiB and (available < 2048 MiB or load > 91 %).
bool system_memory_pressure(const ResourceSnapshot& s);
// private commit > 4096 MiB and (load > 97 % or available < 512 MiB).
bool controlled_stop_condition(const ResourceSnapshot& s);

// The private-commit growth window: sampling starts with the 257th
// observation after a reset and keeps the newest 129 samples; growth is
// sustained when the newest minus the oldest of a full window exceeds 512.
class CommitGrowthTrend {
 public:
  bool observe(std::uint64_t private_commit_mib);
  void reset();
  std::uint64_t observations() const;
  std::size_t samples() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::uint64_t> samples_;
  std::uint64_t observations_ = 0;
};

using SnapshotSource = std::function<std::optional<ResourceSnapshot>()>;

// The memory side of the guarded evaluation. The process has one (global());
// tests build their own over injected counters.
struct MemoryGuard {
  SnapshotSource snapshot = take_resource_snapshot;
  std::atomic<bool> forced_cpu_fallback{false};
  CommitGrowthTrend trend;

  static MemoryGuard& global();

  bool forced() const { return forced_cpu_fallback.load(); }
  void force_cpu_fallback() { forced_cpu_fallback.exchange(true); }
  // Feeds the trend; true when the growth is sustained.
  bool observe_private_commit(std::uint64_t mib) { return trend.observe(mib); }
  // Empties the trend, unless the CPU fallback is already forced.
  void reset_commit_growth_trend();
  // The text form of a fresh snapshot, or "resource-counters-unavailable".
  std::string describe_resources() const;
  // The controlled stop: fails with "Not enough memory to continue safely
  // after releasing DirectML resources ({})" (memory_pressure) when a fresh
  // snapshot shows the stop condition; succeeds without a snapshot.
  VisionResult<void> check_memory_after_directml_release() const;
};

}  // namespace hx::vision
