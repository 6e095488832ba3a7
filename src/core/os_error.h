#pragma once
// The display text of an operating-system error: the system's message for the
// code, then " (os error N)", e.g. "No such file or directory (os error 2)".

#include <string>
#include <system_error>

#include "core/result.h"

namespace hx {

// Text for an errno value.
std::string os_error_text(int code);

// Text for an error code: system codes as above; any other code gives its
// message alone.
std::string os_error_text(const std::error_code& ec);

// The error for an errno value: its text as above, of kind not_found for
// ENOENT and io for every other code.
Error os_error(int code);

}  // namespace hx
