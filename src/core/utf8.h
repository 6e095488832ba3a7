#pragma once
// UTF-8 checks for byte texts that come from outside (file names, paths).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hx::utf8 {

// True when `bytes` is well-formed UTF-8.
bool valid(std::string_view bytes);

// The first ill-formed sequence: where it starts and the length of its
// maximal ill-formed part, 0 when the bytes end inside a sequence that could
// still be completed.
struct Fault {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Fault> first_fault(std::string_view bytes);

// The text with every ill-formed part replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the usual lossy conversion).
std::string lossy(std::string_view bytes);

}  // namespace hx::utf8
