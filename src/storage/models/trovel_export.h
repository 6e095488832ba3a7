#pragma once
// Table trovel_exports: one row per rendered clip file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/models/column_descriptor.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kTrovelExportsTable = "trovel_exports";

// The columns in table order (see models/column_descriptor.h). The sixth argument
// says how the upsert input gives the column (repository/input_fields.h):
// Given, as the input says; Kept, optional in the input, absent keeps the
// stored value (empty for a new row); Derived, set by upsert_export itself.
#define HX_TROVEL_EXPORT_COLUMNS(X)                                                                              \
  X(id, std::string, Id, "id", kKeyColumn, Given)                                                                \
  X(project_id, std::string, ProjectId, "projectId", kIndexedColumn, Derived)                                    \
  X(clip_index, std::int32_t, ClipIndex, "clipIndex", kPlainColumn, Given)                                       \
  X(format_id, std::string, FormatId, "formatId", kPlainColumn, Given)                                           \
  X(file_name, std::string, FileName, "fileName", kPlainColumn, Given)                                           \
  X(relative_path, std::string, RelativePath, "relativePath", kPlainColumn, Given)                               \
  X(width, std::int32_t, Width, "width", kPlainColumn, Given)                                                    \
  X(height, std::int32_t, Height, "height", kPlainColumn, Given)                                                 \
  X(file_size, std::int64_t, FileSize, "fileSize", kPlainColumn, Given)                                          \
  X(clip_start_sec, std::optional<double>, ClipStartSec, "clipStartSec", kPlainColumn, Given)                    \
  X(clip_end_sec, std::optional<double>, ClipEndSec, "clipEndSec", kPlainColumn, Given)                          \
  X(exported_at, std::string, ExportedAt, "exportedAt", kPlainColumn, Given)                                     \
  X(transcript_plain, std::string, TranscriptPlain, "transcriptPlain", kPlainColumn, Kept)                       \
  X(transcript_timestamped, std::string, TranscriptTimestamped, "transcriptTimestamped", kPlainColumn, Kept)     \
  X(social_title, std::string, SocialTitle, "socialTitle", kPlainColumn, Kept)                                   \
  X(social_short_description, std::string, SocialShortDescription, "socialShortDescription", kPlainColumn, Kept) \
  X(social_description, std::string, SocialDescription, "socialDescription", kPlainColumn, Kept)                 \
  X(social_description_timestamped, std::string, SocialDescriptionTimestamped, "socialDescriptionTimestamped",   \
    kPlainColumn, Kept)                                                                                          \
  X(social_hashtags, std::string, SocialHashtags, "socialHashtags", kPlainColumn, Kept)                          \
  X(render_signature, std::optional<std::string>, RenderSignature, "renderSignature", kPlainColumn, Kept)        \
  X(created_at, std::string, CreatedAt, "createdAt", kPlainColumn, Derived)                                      \
  X(updated_at, std::string, UpdatedAt, "updatedAt", kPlainColumn, Derived)

struct TrovelExportModel {
  HX_TROVEL_EXPORT_COLUMNS(HX_MODEL_MEMBER)

  bool operator==(const TrovelExportModel&) const = default;
};

enum class TrovelExportColumn { HX_TROVEL_EXPORT_COLUMNS(HX_COLUMN_ENUMERATOR) };

inline constexpr auto kTrovelExportColumnDescriptors =
    HX_COLUMN_DESCRIPTORS(TrovelExportModel, HX_TROVEL_EXPORT_COLUMNS);
inline constexpr auto kTrovelExportColumns = column_names_of(kTrovelExportColumnDescriptors);

Result<TrovelExportModel> trovel_export_model_from_row(const sql::Row& row, std::string_view prefix = "");

// The JSON form of an export: the camelCase keys in column order; null for
// an absent clip time or signature.
json::Ordered to_json(const TrovelExportModel& e);

}  // namespace hx::storage
