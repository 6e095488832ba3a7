#pragma once
// Table trovel_export_publishes: publish attempts of an export, several per export.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/models/column_descriptor.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kTrovelExportPublishesTable = "trovel_export_publishes";

// The columns in table order (see models/column_descriptor.h); the sixth argument
// says how the upsert input gives the column (repository/input_fields.h).
// status is "pending", "succeeded" or "failed".
#define HX_TROVEL_EXPORT_PUBLISH_COLUMNS(X)                                                       \
  X(id, std::string, Id, "id", kKeyColumn, Derived)                                               \
  X(export_id, std::string, ExportId, "exportId", kIndexedColumn, Given)                          \
  X(platform, std::string, Platform, "platform", kPlainColumn, Given)                             \
  X(status, std::string, Status, "status", kPlainColumn, Given)                                   \
  X(job_id, std::optional<std::string>, JobId, "jobId", kPlainColumn, Given)                      \
  X(external_id, std::optional<std::string>, ExternalId, "externalId", kPlainColumn, Given)       \
  X(watch_url, std::optional<std::string>, WatchUrl, "watchUrl", kPlainColumn, Given)             \
  X(error_message, std::optional<std::string>, ErrorMessage, "errorMessage", kPlainColumn, Given) \
  X(published_at, std::optional<std::string>, PublishedAt, "publishedAt", kPlainColumn, Given)    \
  X(created_at, std::string, CreatedAt, "createdAt", kPlainColumn, Derived)                       \
  X(updated_at, std::string, UpdatedAt, "updatedAt", kPlainColumn, Derived)

struct TrovelExportPublishModel {
  HX_TROVEL_EXPORT_PUBLISH_COLUMNS(HX_MODEL_MEMBER)

  bool operator==(const TrovelExportPublishModel&) const = default;
};

enum class TrovelExportPublishColumn { HX_TROVEL_EXPORT_PUBLISH_COLUMNS(HX_COLUMN_ENUMERATOR) };
inline constexpr auto kTrovelExportPublishColumnDescriptors =
    HX_COLUMN_DESCRIPTORS(TrovelExportPublishModel, HX_TROVEL_EXPORT_PUBLISH_COLUMNS);
inline constexpr auto kTrovelExportPublishColumns = column_names_of(kTrovelExportPublishColumnDescriptors);

Result<TrovelExportPublishModel> trovel_export_publish_model_from_row(const sql::Row& row,
                                                                      std::string_view prefix = "");

// id, exportId, platform, status, jobId, externalId, watchUrl, errorMessage,
// publishedAt, createdAt, updatedAt; null for an absent optional column.
json::Ordered to_json(const TrovelExportPublishModel& p);

}  // namespace hx::storage
