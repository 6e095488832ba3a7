#pragma once
// Table trovel_exports: one row per rendered clip file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kTrovelExportsTable = "trovel_exports";

struct TrovelExportModel {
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
  std::string transcript_plain;
  std::string transcript_timestamped;
  std::string social_title;
  std::string social_short_description;
  std::string social_description;
  std::string social_description_timestamped;
  std::string social_hashtags;
  std::optional<std::string> render_signature;
  std::string created_at;
  std::string updated_at;

  bool operator==(const TrovelExportModel&) const = default;
};

enum class TrovelExportColumn {
  Id, ProjectId, ClipIndex, FormatId, FileName, RelativePath, Width, Height, FileSize, ClipStartSec, ClipEndSec,
  ExportedAt, TranscriptPlain, TranscriptTimestamped, SocialTitle, SocialShortDescription, SocialDescription,
  SocialDescriptionTimestamped, SocialHashtags, RenderSignature, CreatedAt, UpdatedAt
};
inline constexpr std::array<std::string_view, 22> kTrovelExportColumns = {
    "id", "project_id", "clip_index", "format_id", "file_name", "relative_path", "width", "height", "file_size",
    "clip_start_sec", "clip_end_sec", "exported_at", "transcript_plain", "transcript_timestamped", "social_title",
    "social_short_description", "social_description", "social_description_timestamped", "social_hashtags",
    "render_signature", "created_at", "updated_at"};

Result<TrovelExportModel> trovel_export_model_from_row(const sql::Row& row, std::string_view prefix = "");

// The JSON form of an export: the 22 camelCase keys in column order; null for
// an absent clip time or signature.
json::Ordered to_json(const TrovelExportModel& e);

}  // namespace hx::storage
