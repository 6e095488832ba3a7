#pragma once
// Semantic versions (major.minor.patch, optional pre-release after "-" and
// build metadata after "+") and their precedence: numbers compare by value,
// a pre-release ranks below its release, pre-release identifiers compare one
// by one (numeric ones by value and below alphanumeric ones, alphanumeric ones
// in ASCII order, a shorter list first when all shared ones are equal). Build
// metadata takes no part in the order.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hx::infra::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty for a release
  std::vector<std::string> build;  // build metadata identifiers

  static Result<Version> parse(std::string_view text);
  std::string to_string() const;

  std::strong_ordering operator<=>(const Version& other) const;
  // Equal precedence (build metadata ignored).
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

}  // namespace hx::infra::update
