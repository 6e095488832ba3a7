#pragma once
// TrovelExportUpsertInput: one rendered export as the web interface reports it
// after a render (the project id travels apart). `upsert_export` merges it
// into a trovel_exports row; the manifest import fills it without JSON.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace hx::storage {

struct TrovelExportUpsertInput {
  std::string id;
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
  std::optional<std::string> transcript_plain;
  std::optional<std::string> transcript_timestamped;
  std::optional<std::string> social_title;
  std::optional<std::string> social_short_description;
  std::optional<std::string> social_description;
  std::optional<std::string> social_description_timestamped;
  std::optional<std::string> social_hashtags;
  std::optional<std::string> render_signature;

  bool operator==(const TrovelExportUpsertInput&) const = default;
};

// Reads the input from a JSON object (camelCase keys, unknown keys ignored,
// null = absent for optional fields) or from an array of the values in field
// order, 19 elements or 18 without the render signature. The error is the
// JSON reader's message alone; callers wrap it in their argument error.
Result<TrovelExportUpsertInput> read_export_upsert_input(const json::Json& value);

}  // namespace hx::storage
