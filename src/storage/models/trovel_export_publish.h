#pragma once
// Table trovel_export_publishes: publish attempts of an export, several per export.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/models/column_spec.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kTrovelExportPublishesTable = "trovel_export_publishes";

// The columns in table order (see models/column_spec.h). status is
// "pending", "succeeded" or "failed".
#define HX_TROVEL_EXPORT_PUBLISH_COLUMNS(X)                                                                           \
  X(id, std::string, Id, "id", kKeyColumn)                                                                            \
  X(export_id, std::string, ExportId, "exportId", kIndexedColumn)                                                     \
  X(platform, std::string, Platform, "platform", kPlainColumn)                                                        \
  X(status, std::string, Status, "status", kPlainColumn)                                                              \
  X(job_id, std::optional<std::string>, JobId, "jobId", kPlainColumn)                                                 \
  X(external_id, std::optional<std::string>, ExternalId, "externalId", kPlainColumn)                                  \
  X(watch_url, std::optional<std::string>, WatchUrl, "watchUrl", kPlainColumn)                                        \
  X(error_message, std::optional<std::string>, ErrorMessage, "errorMessage", kPlainColumn)                            \
  X(published_at, std::optional<std::string>, PublishedAt, "publishedAt", kPlainColumn)                               \
  X(created_at, std::string, CreatedAt, "createdAt", kPlainColumn)                                                    \
  X(updated_at, std::string, UpdatedAt, "updatedAt", kPlainColumn)

struct TrovelExportPublishModel {
  HX_TROVEL_EXPORT_PUBLISH_COLUMNS(HX_MODEL_MEMBER)

  bool operator==(const TrovelExportPublishModel&) const = default;
};

enum class TrovelExportPublishColumn { HX_TROVEL_EXPORT_PUBLISH_COLUMNS(HX_COLUMN_ENUMERATOR) };
inline constexpr auto kTrovelExportPublishColumnSpecs =
    HX_COLUMN_SPECS(TrovelExportPublishModel, HX_TROVEL_EXPORT_PUBLISH_COLUMNS);
inline constexpr auto kTrovelExportPublishColumns = column_names_of(kTrovelExportPublishColumnSpecs);

Result<TrovelExportPublishModel> trovel_export_publish_model_from_row(const sql::Row& row,
                                                                      std::string_view prefix = "");

// id, exportId, platform, status, jobId, externalId, watchUrl, errorMessage,
// publishedAt, createdAt, updatedAt; null for an absent optional column.
json::Ordered to_json(const TrovelExportPublishModel& p);

}  // namespace hx::storage
