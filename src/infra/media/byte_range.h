#pragma once
// The Range header of a file request, resolved against the file's size.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hx::infra {

// One resolved range: first and last byte, both inclusive.
struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
};

enum class RangeKind {
  // No Range header, or one with characters other than tab and visible ASCII.
  Absent,
  Satisfiable,
  Unsatisfiable,
};

struct RangeDecision {
  RangeKind kind = RangeKind::Absent;
  ByteSpan span;  // the first range of the set, when satisfiable
};

// Reads a "bytes=" range set (first-last, first- and -suffix forms, comma
// separated) against a file of `size` bytes. Any range on an empty file, a
// value off the grammar, a range that resolves empty, and two overlapping
// ranges are unsatisfiable; of a satisfiable set only the first range counts.
RangeDecision decide_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace hx::infra
