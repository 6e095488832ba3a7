#pragma once
// The export list as the web interface shows it: every export row joined in
// memory with its project's name, its project's owner, the label and platform
// of its format, the social fields still missing, the latest publish per
// platform and whether it counts as published. At most five statements per
// call, however many exports there are.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/database.h"
#include "storage/models/trovel_export.h"
#include "storage/models/trovel_export_publish.h"
#include "storage/models/trovel_owner.h"

namespace hx::storage {

inline constexpr std::string_view kExportMapLogTarget = "app_lib::storage::repository::export_map_repository";

// The export row with what the list adds to it.
struct TrovelExportListItem : TrovelExportModel {
  std::string project_name;
  std::optional<std::string> trovel_owner_id;
  std::optional<std::string> trovel_owner_name;
  std::string platform;
  std::string format_label;
  std::vector<std::string> missing_fields;
  bool has_transcript = false;
  std::vector<TrovelExportPublishModel> publishes;
  bool is_published = false;

  bool operator==(const TrovelExportListItem&) const = default;
};

// The items of every export, or of one project's exports, newest exported_at
// first. A failed publish lookup is logged as a warning and the items come
// without publishes. Every statement runs on one pooled connection.
Result<std::vector<TrovelExportListItem>> build_export_map(const Database& db,
                                                           std::optional<std::string_view> project_id);

// One page of the export list filtered and paged in SQL, with the same rules
// as the items of build_export_map: the published state from the latest
// publish per platform (is_export_published), the missing social fields and
// the transcript from is_blank, the project name of a "trovel" project (else
// the project id).
enum class ExportListState { All, Incomplete, Ready, Published };
struct ExportListPageQuery {
  std::optional<std::string> project_id;
  std::vector<std::string> format_ids;  // only exports of these formats
  bool has_transcript = true;           // transcript_timestamped not blank, or blank
  ExportListState state = ExportListState::All;
  bool newest_first = true;  // by exported_at (then as stored)
  std::uint64_t skip = 0;
  std::uint64_t rows = 0;
};
struct ExportListPageItem {
  TrovelExportModel row;
  std::string project_name;
  bool is_published = false;
};
struct ExportListPage {
  std::vector<ExportListPageItem> items;
  std::uint64_t total = 0;  // matches over all pages
};
Result<ExportListPage> list_export_page(sql::Connection& conn, const ExportListPageQuery& query);

// True when the format needs publishes ("tiktok", "vertical-short",
// "youtube-shorts": tiktok and youtube; "youtube": youtube) and each needed
// platform has a publish with status "succeeded" (exact texts).
bool is_export_published(std::string_view format_id, std::span<const TrovelExportPublishModel> publishes);

// JSON forms: the item's members (the row's JSON form without the render
// signature, the project's name and owner after projectId, the platform and
// format label after formatId, then missingFields, hasTranscript, publishes
// and isPublished), the publish object and the owner channel object.
json::Ordered export_list_item_to_json(const TrovelExportListItem& item);
json::Ordered export_publish_to_json(const TrovelExportPublishModel& publish);
json::Ordered owner_channel_to_json(const TrovelOwnerChannelModel& channel);

}  // namespace hx::storage
