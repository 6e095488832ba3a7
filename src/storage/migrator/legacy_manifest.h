#pragma once
// The legacy per-project export manifest ("manifest.json"), read once by
// migration 5 and never written. The reader is strict: one faulty entry fails
// the whole document with one message; there is no partial result.
//
// The document is {"exports": [entry, ...]} or, positionally, [[entry, ...]];
// an entry is an object with the members below or an array of exactly their
// eleven values in member order (optional ones as null). Members are matched
// exactly; unknown members are skipped; a member given twice fails with
// "duplicate field `k`"; the first missing required member in member order
// fails with "missing field `k`"; a value of the wrong kind fails with
// "invalid type: <found>, expected <what>" ("struct ManifestFile",
// "struct ManifestEntry", "a sequence", "i32", "i64", "a string", "f64"); an
// integer out of its width with "invalid value: ...". Integers must be written
// without fraction or exponent. A leading byte-order mark is not skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hx::storage {

struct ManifestEntry {
  std::optional<std::string> id;
  std::int32_t clip_index = 0;
  std::string format_id;
  std::string file_name;
  std::string relative_path;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t file_size = 0;
  std::optional<std::string> exported_at;
  std::optional<double> clip_start_sec;
  std::optional<double> clip_end_sec;

  bool operator==(const ManifestEntry&) const = default;
};

struct ManifestFile {
  std::vector<ManifestEntry> exports;

  bool operator==(const ManifestFile&) const = default;
};

// The error text is the reader's message.
Result<ManifestFile> read_manifest(std::string_view text);

}  // namespace hx::storage
