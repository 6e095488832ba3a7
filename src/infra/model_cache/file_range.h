#pragma once
// Serving one local file to web content: content type by extension, byte
// ranges (the first range of a "Range" header), at most 8 MiB per answer,
// and the rule for one path segment of a request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/app.h"

namespace hx::infra::model_cache {

inline constexpr std::uint64_t kMaxAnswerBytes = 8 * 1024 * 1024;

// True for a segment of ASCII letters, digits, ".", "_" and "-" other than
// "." and "..".
bool check_path_segment(std::string_view segment);

// A byte range of a file of `size` bytes: first and last byte, inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

enum class RangeVerdict { Whole, Partial, Unsatisfiable };

// Reads a "Range" header's first range for a file of `size` bytes. A header
// that is not a byte range is ignored (the whole file). The range's end is cut
// to the file and to at most kMaxAnswerBytes after its start.
RangeVerdict parse_range(std::optional<std::string_view> header, std::uint64_t size, ByteRange& range);

// The answer for `request` (GET or HEAD) from the file at `path`.
shell::SchemeResponse read_file_range(const shell::SchemeRequest& request, const std::filesystem::path& path);

}  // namespace hx::infra::model_cache
