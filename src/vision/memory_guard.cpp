/*
 * Turns Linux's /proc counters into a snapshot in MiB and judges memory from it. The texts are
 * read whole, their fields parsed in KiB, and the resulting snapshot is passed to two threshold
 * tests that keep no state. The growth trend is the stateful part: it remembers earlier commit
 * values under its own mutex and needs a long run of observations before it can answer true.
 * Counters that can't be read give no snapshot, which the release check lets pass.
 */
#include "vision/memory_guard.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace hx::vision {
namespace {

// The number in kB after "Key:" in a /proc text.
std::optional<std::uint64_t> field_kib(std::string_view text, std::string_view key) {
  // The key must be followed directly by the colon, so a longer name that merely starts with it
  // doesn't match. Parsing stops at the first non-digit: "VmRSS:   5120 kB" gives 5120.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view rest = line.substr(key.size() + 1);
      size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) return std::nullopt;
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data() + start, rest.data() + rest.size(), v);
      if (ec != std::errc()) return std::nullopt;
      return v;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// A file that can't be opened gives an empty string, which later shows up as missing fields.
std::string read_all(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr std::uint64_t kUserAddressSpaceMib = (std::uint64_t{1} << 47) >> 20;

}  // namespace

std::string snapshot_text(const ResourceSnapshot& s) {
  return fmt::format(
      "working_set_mib={} peak_working_set_mib={} private_commit_mib={} pagefile_mib={} handles={} "
      "memory_load_pct={} physical_available_mib={} physical_total_mib={} virtual_available_mib={}",
      s.working_set_mib, s.peak_working_set_mib, s.private_commit_mib, s.pagefile_mib, s.handles, s.memory_load_pct,
      s.physical_available_mib, s.physical_total_mib, s.virtual_available_mib);
}

std::optional<ResourceSnapshot> snapshot_from_proc(std::string_view status, std::string_view meminfo,
                                                   std::uint32_t open_descriptors) {
  auto rss = field_kib(status, "VmRSS");
  auto hwm = field_kib(status, "VmHWM");
  auto anon = field_kib(status, "RssAnon");
  auto size = field_kib(status, "VmSize");
  // The one optional field: without a VmSwap line, swap counts as 0.
  auto swap = field_kib(status, "VmSwap").value_or(0);
  auto total = field_kib(meminfo, "MemTotal");
  auto avail = field_kib(meminfo, "MemAvailable");
  if (!rss || !hwm || !anon || !size || !total || !avail || *total == 0) return std::nullopt;
  ResourceSnapshot s;
  s.working_set_mib = *rss >> 10;
  s.peak_working_set_mib = *hwm >> 10;
  // Added in KiB before the shift, so the fractions of both parts count: 1536 + 512 gives 2 MiB,
  // where separate shifts would give 1.
  s.private_commit_mib = (*anon + swap) >> 10;
  s.pagefile_mib = swap >> 10;
  s.physical_total_mib = *total >> 10;
  s.physical_available_mib = *avail >> 10;
  std::uint64_t used_mib = *size >> 10;
  s.virtual_available_mib = used_mib < kUserAddressSpaceMib ? kUserAddressSpaceMib - used_mib : 0;
  s.handles = open_descriptors;
  // Capped at the total so that the unsigned subtraction can't wrap. The percentage is truncated:
  // 1000 of 16000 available gives 93, not 93.75.
  std::uint64_t avail_kib = std::min(*avail, *total);
  s.memory_load_pct = static_cast<std::uint32_t>((*total - avail_kib) * 100 / *total);
  return s;
}

std::optional<ResourceSnapshot> take_resource_snapshot() {
  std::string status = read_all("/proc/self/status");
  std::string meminfo = read_all("/proc/meminfo");
  std::error_code ec;
  std::uint32_t fds = 0;
  // The count includes the descriptor that the listing itself holds open.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
  if (ec) return std::nullopt;
  return snapshot_from_proc(status, meminfo, fds);
}

bool system_memory_pressure(const ResourceSnapshot& s) {
  return s.private_commit_mib > 4096 && (s.physical_available_mib < 2048 || s.memory_load_pct > 91);
}

// Any snapshot that meets this also meets system_memory_pressure, whose limits are looser.
bool controlled_stop_condition(const ResourceSnapshot& s) {
  return s.private_commit_mib > 4096 && (s.memory_load_pct > 97 || s.physical_available_mib < 512);
}

bool CommitGrowthTrend::observe(std::uint64_t p) {
  std::lock_guard lock(mutex_);
  ++observations_;
  // With 256 observations discarded and 129 samples needed, the 385th after a reset is the first
  // that can return true.
  if (observations_ <= 256) return false;
  samples_.push_back(p);
  while (samples_.size() > 129) samples_.pop_front();
  // A value below the oldest sample leaves here, before the unsigned difference could wrap.
  if (samples_.size() != 129 || p < samples_.front()) return false;
  return p - samples_.front() > 512;
}

void CommitGrowthTrend::reset() {
  std::lock_guard lock(mutex_);
  samples_.clear();
  observations_ = 0;
}

std::uint64_t CommitGrowthTrend::observations() const {
  std::lock_guard lock(mutex_);
  return observations_;
}

std::size_t CommitGrowthTrend::samples() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

MemoryGuard& MemoryGuard::global() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static MemoryGuard* g = new MemoryGuard();
  return *g;
}

void MemoryGuard::reset_commit_growth_trend() {
  if (forced()) return;
  trend.reset();
}

std::string MemoryGuard::describe_resources() const {
  // An empty source counts as no snapshot, as calling it would throw.
  auto s = snapshot ? snapshot() : std::nullopt;
  return s ? snapshot_text(*s) : "resource-counters-unavailable";
}

VisionResult<void> MemoryGuard::check_memory_after_directml_release() const {
  auto s = snapshot ? snapshot() : std::nullopt;
  if (!s || !controlled_stop_condition(*s)) return {};
  // The message takes a second snapshot, so its figures can differ from those that met the
  // condition.
  return std::unexpected(vision_error(
      fmt::format("Not enough memory to continue safely after releasing DirectML resources ({})", describe_resources()),
      codes::kMemoryPressure));
}

}  // namespace hx::vision
