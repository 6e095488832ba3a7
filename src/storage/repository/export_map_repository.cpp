#include "storage/repository/export_map_repository.h"

#include <array>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "storage/export_social_util.h"
#include "storage/models/local_project.h"
#include "storage/repository/export_repository.h"
#include "storage/repository/project_repository.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

using PublishGroups = std::unordered_map<std::string, std::vector<TrovelExportPublishModel>>;

const std::string& select_projects() {
  static const std::string sql =
      "SELECT " + repo::select_list(kLocalProjectsTable, kLocalProjectColumns) + " FROM local_projects";
  return sql;
}

// Project id -> name of the clip projects.
Result<std::unordered_map<std::string, std::string>> project_names(const Database& db) {
  auto projects = HX_TRY(list_projects_by_type(db, kTrovelProjectType));
  std::unordered_map<std::string, std::string> names;
  names.reserve(projects.size());
  for (auto& p : projects) names.emplace(std::move(p.id), std::move(p.name));
  return names;
}

// Project id -> owner id, over projects of every type.
Result<std::unordered_map<std::string, std::string>> owner_links(const Database& db) {
  static const std::string sql = select_projects() + " WHERE local_projects.trovel_owner_id IS NOT NULL";
  auto rows = HX_TRY(db.query(sql));
  std::unordered_map<std::string, std::string> links;
  links.reserve(rows.size());
  for (const auto& row : rows) {
    auto p = HX_TRY(local_project_model_from_row(row));
    if (p.trovel_owner_id) links.emplace(std::move(p.id), std::move(*p.trovel_owner_id));
  }
  return links;
}

// Owner id -> name.
Result<std::unordered_map<std::string, std::string>> owner_names(const Database& db) {
  static const std::string sql =
      "SELECT " + repo::select_list(kTrovelOwnersTable, kTrovelOwnerColumns) + " FROM trovel_owners";
  auto rows = HX_TRY(db.query(sql));
  std::unordered_map<std::string, std::string> names;
  names.reserve(rows.size());
  for (const auto& row : rows) {
    auto o = HX_TRY(trovel_owner_model_from_row(row));
    names.emplace(std::move(o.id), std::move(o.name));
  }
  return names;
}

// The most recently updated publish of each listed export on each platform,
// grouped by export. The ids go in as one JSON array, so the statement stays
// one however long the list is.
Result<PublishGroups> latest_publishes(const Database& db, const std::vector<TrovelExportModel>& exports) {
  static const std::string sql =
      "SELECT " + repo::select_list(kTrovelExportPublishesTable, kTrovelExportPublishColumns) +
      " FROM trovel_export_publishes WHERE trovel_export_publishes.export_id IN "
      "(SELECT value FROM json_each(?)) ORDER BY trovel_export_publishes.updated_at DESC";
  json::Json ids = json::Json::array();
  for (const auto& e : exports) ids.push_back(e.id);
  auto rows = HX_TRY(db.query(sql, {sql::text(json::dump(ids))}));

  PublishGroups groups;
  groups.reserve(exports.size());
  for (const auto& row : rows) {
    auto publish = HX_TRY(trovel_export_publish_model_from_row(row));
    auto& group = groups[publish.export_id];
    bool seen = false;
    for (const auto& kept : group) {
      if (kept.platform == publish.platform) {
        seen = true;
        break;
      }
    }
    if (!seen) group.push_back(std::move(publish));
  }
  return groups;
}

template <class Map>
const std::string* lookup(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

json::Ordered null_or(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

json::Ordered opt_number(const std::optional<double>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

}  // namespace

bool is_export_published(std::string_view format_id, std::span<const TrovelExportPublishModel> publishes) {
  static constexpr std::array<std::string_view, 2> kTikTokAndYouTube = {"tiktok", "youtube"};
  static constexpr std::array<std::string_view, 1> kYouTube = {"youtube"};
  std::span<const std::string_view> required;
  if (format_id == "tiktok" || format_id == "vertical-short" || format_id == "youtube-shorts") {
    required = kTikTokAndYouTube;
  } else if (format_id == "youtube") {
    required = kYouTube;
  } else {
    return false;
  }
  if (publishes.empty()) return false;
  for (std::string_view platform : required) {
    bool found = false;
    for (const auto& p : publishes) {
      if (p.platform == platform && p.status == "succeeded") {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

Result<std::vector<TrovelExportListItem>> build_export_map(const Database& db,
                                                           std::optional<std::string_view> project_id) {
  auto exports = HX_TRY(list_export_rows(db, project_id));
  const auto names = HX_TRY(project_names(db));
  const auto links = HX_TRY(owner_links(db));
  const auto owners = HX_TRY(owner_names(db));

  PublishGroups publishes;
  if (!exports.empty()) {
    auto found = latest_publishes(db, exports);
    if (found) {
      publishes = std::move(*found);
    } else {
      log::warn(kExportMapLogTarget, "export map: publish status lookup failed: {}", found.error().text);
    }
  }

  std::vector<TrovelExportListItem> items;
  items.reserve(exports.size());
  for (auto& row : exports) {
    TrovelExportListItem item;
    const std::string* name = lookup(names, row.project_id);
    item.project_name = name ? *name : row.project_id;
    if (const std::string* owner_id = lookup(links, row.project_id)) {
      item.trovel_owner_id = *owner_id;
      if (const std::string* owner_name = lookup(owners, *owner_id)) item.trovel_owner_name = *owner_name;
    }
    item.platform = std::string(platform_key(row.format_id));
    item.format_label = std::string(format_label(row.format_id));
    item.missing_fields = missing_social_fields(row);
    item.has_transcript = !is_blank(row.transcript_plain);
    if (auto it = publishes.find(row.id); it != publishes.end()) item.publishes = std::move(it->second);
    item.is_published = is_export_published(row.format_id, item.publishes);

    item.id = std::move(row.id);
    item.project_id = std::move(row.project_id);
    item.clip_index = row.clip_index;
    item.format_id = std::move(row.format_id);
    item.file_name = std::move(row.file_name);
    item.relative_path = std::move(row.relative_path);
    item.width = row.width;
    item.height = row.height;
    item.file_size = row.file_size;
    item.clip_start_sec = row.clip_start_sec;
    item.clip_end_sec = row.clip_end_sec;
    item.exported_at = std::move(row.exported_at);
    item.transcript_plain = std::move(row.transcript_plain);
    item.transcript_timestamped = std::move(row.transcript_timestamped);
    item.social_title = std::move(row.social_title);
    item.social_short_description = std::move(row.social_short_description);
    item.social_description = std::move(row.social_description);
    item.social_description_timestamped = std::move(row.social_description_timestamped);
    item.social_hashtags = std::move(row.social_hashtags);
    item.created_at = std::move(row.created_at);
    item.updated_at = std::move(row.updated_at);
    items.push_back(std::move(item));
  }
  return items;
}

json::Ordered export_list_item_to_json(const TrovelExportListItem& item) {
  json::Ordered j = json::Ordered::object();
  j["id"] = item.id;
  j["projectId"] = item.project_id;
  j["projectName"] = item.project_name;
  j["trovelOwnerId"] = null_or(item.trovel_owner_id);
  j["trovelOwnerName"] = null_or(item.trovel_owner_name);
  j["clipIndex"] = item.clip_index;
  j["formatId"] = item.format_id;
  j["platform"] = item.platform;
  j["formatLabel"] = item.format_label;
  j["fileName"] = item.file_name;
  j["relativePath"] = item.relative_path;
  j["width"] = item.width;
  j["height"] = item.height;
  j["fileSize"] = item.file_size;
  j["clipStartSec"] = opt_number(item.clip_start_sec);
  j["clipEndSec"] = opt_number(item.clip_end_sec);
  j["exportedAt"] = item.exported_at;
  j["transcriptPlain"] = item.transcript_plain;
  j["transcriptTimestamped"] = item.transcript_timestamped;
  j["socialTitle"] = item.social_title;
  j["socialShortDescription"] = item.social_short_description;
  j["socialDescription"] = item.social_description;
  j["socialDescriptionTimestamped"] = item.social_description_timestamped;
  j["socialHashtags"] = item.social_hashtags;
  j["createdAt"] = item.created_at;
  j["updatedAt"] = item.updated_at;
  j["missingFields"] = item.missing_fields;
  j["hasTranscript"] = item.has_transcript;
  json::Ordered publishes = json::Ordered::array();
  for (const auto& p : item.publishes) publishes.push_back(export_publish_to_json(p));
  j["publishes"] = std::move(publishes);
  j["isPublished"] = item.is_published;
  return j;
}

json::Ordered export_publish_to_json(const TrovelExportPublishModel& publish) { return to_json(publish); }

json::Ordered owner_channel_to_json(const TrovelOwnerChannelModel& channel) { return to_json(channel); }

}  // namespace hx::storage
