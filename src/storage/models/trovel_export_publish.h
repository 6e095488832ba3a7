#pragma once
// Table trovel_export_publishes: publish attempts of an export, several per export.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

inline constexpr std::string_view kTrovelExportPublishesTable = "trovel_export_publishes";

struct TrovelExportPublishModel {
  std::string id;
  std::string export_id;
  std::string platform;
  std::string status;  // "pending", "succeeded" or "failed"
  std::optional<std::string> job_id;
  std::optional<std::string> external_id;
  std::optional<std::string> watch_url;
  std::optional<std::string> error_message;
  std::optional<std::string> published_at;
  std::string created_at;
  std::string updated_at;

  bool operator==(const TrovelExportPublishModel&) const = default;
};

enum class TrovelExportPublishColumn {
  Id, ExportId, Platform, Status, JobId, ExternalId, WatchUrl, ErrorMessage, PublishedAt, CreatedAt, UpdatedAt
};
inline constexpr std::array<std::string_view, 11> kTrovelExportPublishColumns = {
    "id",        "export_id",     "platform",     "status",     "job_id",    "external_id",
    "watch_url", "error_message", "published_at", "created_at", "updated_at"};

Result<TrovelExportPublishModel> trovel_export_publish_model_from_row(const sql::Row& row,
                                                                      std::string_view prefix = "");

// id, exportId, platform, status, jobId, externalId, watchUrl, errorMessage,
// publishedAt, createdAt, updatedAt; null for an absent optional column.
json::Ordered to_json(const TrovelExportPublishModel& p);

}  // namespace hx::storage
