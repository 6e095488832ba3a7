#pragma once
// Version 3: creates trovel_exports (migration form: TEXT/INTEGER/REAL, empty
// defaults on the transcript and social texts, no render_signature) with its
// project index, and imports the export lists that older versions kept as
// records of namespace "trovel-exports": every usable entry becomes one row,
// inserted only where no row of that id exists (INSERT OR IGNORE). Values are
// bound to a prepared statement, never written into SQL text.
//
// A record whose row cannot be read is skipped with a warn line naming it; an
// entry that is not usable is passed over silently. An entry is usable when
// it is an object with the string members id, formatId, fileName,
// relativePath and the integer members clipIndex, width, height (32-bit,
// as the export rows are read) and fileSize (64-bit); integers written with a
// fraction or exponent (1920.0, 1e3) are no integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace hx::storage {

inline constexpr std::string_view kLegacyExportsNamespace = "trovel-exports";

extern const char* const kCreateTrovelExportsSql;
extern const char* const kLegacyExportInsertSql;

struct LegacyExportRow {
  std::string id;
  std::string project_id;
  std::int32_t clip_index = 0;
  std::string format_id;
  std::string file_name;
  std::string relative_path;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t file_size = 0;
  std::optional<double> clip_start_sec;
  std::optional<double> clip_end_sec;
  std::string exported_at;
  std::string created_at;
  std::string updated_at;

  bool operator==(const LegacyExportRow&) const = default;
};

}  // namespace hx::storage
