#pragma once
// The display text of an operating-system error: the system's message for the
// code, then " (os error N)", e.g. "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace hx {

// Text for an errno value.
std::string os_error_text(int code);

// Text for an error code: system codes as above; any other code gives its
// message alone.
std::string os_error_text(const std::error_code& ec);

}  // namespace hx
