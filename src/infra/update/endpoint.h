#pragma once
// The update-check address and the reading of addresses.
//
// The endpoint carries the placeholders "{{target}}", "{{arch}}" and
// "{{current_version}}" (and may carry "{{bundle_type}}"); they stay in the
// address until a check fills them.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hx::infra::update {

// The program's update-check address, placeholders unfilled.
inline constexpr std::string_view kUpdateEndpoint =
    "https://updates.halvex.app/api/app-updates/check/{{target}}/{{arch}}/{{current_version}}"
    "?channel=stable&product=halvex";

// Reads an absolute address; the answer is its normalised text, the error the
// address reader's message.
Result<std::string> parse_url(std::string_view text);

// The program's update-check address, read (placeholders unfilled).
Result<std::string> app_update_endpoint();

struct EndpointValues {
  std::string current_version;
  std::string target;
  std::string arch;
  std::optional<std::string> bundle_type;  // the build's installer kind, when it knows one
};

// Replaces the placeholders, first their percent-encoded forms, then the
// plain ones.
std::string fill_endpoint(std::string url, const EndpointValues& values);

}  // namespace hx::infra::update
