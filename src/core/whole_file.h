#pragma once
// Replacing a file's whole content in one step.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.h"

namespace hx {

// Writes `bytes` to a new temporary file in the target's folder and renames
// it over `path`, so a reader sees the old content or the new one, never a
// part, and a failed write leaves the old file as it was. A new file gets
// mode 0666 less the umask. Failures carry the system's text
// ("No such file or directory (os error 2)") with kind not_found or io.
Status write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Writes every byte to `fd` at its position, retrying short and interrupted
// writes; false with errno set on failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace hx
