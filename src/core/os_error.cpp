/*
 * Turns errno values and error codes into display text, with both the code overload and the Error
 * builder going through the errno overload.
 */
#include "core/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace hx {

std::string os_error_text(int code) {
  std::string message = std::system_category().message(code);
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return fmt::format("{} (os error {})", message, code);
}

std::string os_error_text(const std::error_code& ec) {
  // Both categories carry errno values here, so ENOENT from either ends in "(os error 2)".
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

Error os_error(int code) { return Error(code == ENOENT ? ErrorKind::not_found : ErrorKind::io, os_error_text(code)); }

}  // namespace hx
