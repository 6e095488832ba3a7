/*
 * Builds two views of the stored exports: a full list enriched in memory, and a filtered page
 * computed mostly in SQL. build_export_map loads the exports, then lookup maps for project names,
 * owner links, owner names and latest publishes, and joins them row by row. list_export_page
 * counts and fetches with one shared WHERE text and parameter list. The rule for "published"
 * exists twice, in is_export_published and as an SQL expression in list_export_page, and the two
 * must change together.
 */
#include "storage/repository/export_map_repository.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "storage/export_social_util.h"
#include "storage/models/column_ops.h"
#include "storage/models/local_project.h"
#include "storage/repository/export_repository.h"
#include "storage/repository/project_repository.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

using PublishGroups = std::unordered_map<std::string, std::vector<TrovelExportPublishModel>>;

// Ends without a WHERE so that a caller can append its own condition.
const std::string& select_projects() {
  static const std::string sql =
      "SELECT " + repo::select_list(kLocalProjectsTable, kLocalProjectColumns) + " FROM local_projects";
  return sql;
}

// Project id -> name of the clip projects.
Result<std::unordered_map<std::string, std::string>> project_names(sql::Connection& conn) {
  // Projects of another type are left out, so their exports find no name here and build_export_map
  // shows the project id instead.
  auto projects = HX_TRY(list_projects_by_type(conn, kTrovelProjectType));
  std::unordered_map<std::string, std::string> names;
  names.reserve(projects.size());
  for (auto& p : projects) names.emplace(std::move(p.id), std::move(p.name));
  return names;
}

// Project id -> owner id, over projects of every type.
Result<std::unordered_map<std::string, std::string>> owner_links(sql::Connection& conn) {
  static const std::string sql = select_projects() + " WHERE local_projects.trovel_owner_id IS NOT NULL";
  auto rows = HX_TRY(conn.query(sql));
  std::unordered_map<std::string, std::string> links;
  links.reserve(rows.size());
  for (const auto& row : rows) {
    // One row that cannot be read fails the whole lookup, and with it the export map.
    auto p = HX_TRY(local_project_model_from_row(row));
    if (p.trovel_owner_id) links.emplace(std::move(p.id), std::move(*p.trovel_owner_id));
  }
  return links;
}

// Owner id -> name.
Result<std::unordered_map<std::string, std::string>> owner_names(sql::Connection& conn) {
  static const std::string sql =
      "SELECT " + repo::select_list(kTrovelOwnersTable, kTrovelOwnerColumns) + " FROM trovel_owners";
  auto rows = HX_TRY(conn.query(sql));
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
Result<PublishGroups> latest_publishes(sql::Connection& conn, const std::vector<TrovelExportModel>& exports) {
  static const std::string sql = "SELECT " +
                                 repo::select_list(kTrovelExportPublishesTable, kTrovelExportPublishColumns) +
                                 " FROM trovel_export_publishes WHERE trovel_export_publishes.export_id IN "
                                 "(SELECT value FROM json_each(?)) ORDER BY trovel_export_publishes.updated_at DESC";
  // An export id that has no publishes simply matches no row, and the export then gets no group.
  json::Json ids = json::Json::array();
  for (const auto& e : exports) ids.push_back(e.id);
  auto rows = HX_TRY(conn.query(sql, {sql::text(json::dump(ids))}));

  PublishGroups groups;
  groups.reserve(exports.size());
  for (const auto& row : rows) {
    auto publish = HX_TRY(trovel_export_publish_model_from_row(row));
    // Creates the group on the first publish of an export. Rows arrive newest first, so the first
    // one seen for a platform is the one to keep.
    auto& group = groups[publish.export_id];
    bool seen = false;
    for (const auto& kept : group) {
      if (kept.platform == publish.platform) {
        seen = true;
        break;
      }
    }
    // If tiktok failed at 10:00 after succeeding at 09:00, the failed row comes first and stays,
    // and the 09:00 row is dropped. A youtube row of the same export is kept beside it.
    if (!seen) group.push_back(std::move(publish));
  }
  return groups;
}

// The pointer leads into the map itself, so it holds only while the map lives and the entry is not
// removed; null means the key is absent.
template <class Map>
const std::string* lookup(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

json::Ordered null_or(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

}  // namespace

// Each required platform needs a succeeded publish. A vertical-short with tiktok succeeded and
// youtube pending is therefore not published, while a youtube export needs youtube alone. Formats
// outside the listed ones are never published. Given several publishes per platform, one success
// is enough, so callers that want the latest status must pass only the latest publishes, as
// build_export_map does.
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

namespace {

Result<std::vector<TrovelExportListItem>> build_export_map(sql::Connection& conn,
                                                           std::optional<std::string_view> project_id) {
  auto exports = HX_TRY(list_export_rows(conn, project_id));
  // These three lookups are required: an error in one of them ends the build, unlike the publish
  // lookup below.
  const auto names = HX_TRY(project_names(conn));
  const auto links = HX_TRY(owner_links(conn));
  const auto owners = HX_TRY(owner_names(conn));

  PublishGroups publishes;
  if (!exports.empty()) {
    // Not wrapped in HX_TRY on purpose of the flow below: on failure the map is still returned,
    // with empty publishes and is_published false for its items.
    auto found = latest_publishes(conn, exports);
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
    // An owner id with no matching owner row still goes out, with the owner name left empty.
    if (const std::string* owner_id = lookup(links, row.project_id)) {
      item.trovel_owner_id = *owner_id;
      if (const std::string* owner_name = lookup(owners, *owner_id)) item.trovel_owner_name = *owner_name;
    }
    item.platform = std::string(platform_key(row.format_id));
    item.format_label = std::string(format_label(row.format_id));
    item.missing_fields = missing_social_fields(row);
    item.has_transcript = !is_blank(row.transcript_plain);
    // Moving the group out is fine because export ids are the table's key, so no later row asks
    // for the same group. This has to precede the is_published line, which reads item.publishes.
    if (auto it = publishes.find(row.id); it != publishes.end()) item.publishes = std::move(it->second);
    item.is_published = is_export_published(row.format_id, item.publishes);

    // Fills just the column part of the item and leaves the fields set above alone. It comes last
    // because the steps above still read from row, which is emptied by the move.
    static_cast<TrovelExportModel&>(item) = std::move(row);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

// Runs the connection-level overload on a connection that the database supplies for the length of
// the call.
Result<std::vector<TrovelExportListItem>> build_export_map(const Database& db,
                                                           std::optional<std::string_view> project_id) {
  return db.with_connection([&](sql::Connection& conn) { return build_export_map(conn, project_id); });
}

Result<ExportListPage> list_export_page(sql::Connection& conn, const ExportListPageQuery& query) {
  // The status of the most recently updated publish of the export on one
  // platform.
  const auto latest = [](std::string_view platform) {
    // The platform is pasted into the SQL text unescaped, so this helper must be given fixed words
    // such as "tiktok", not input. Without a publish the subquery yields NULL.
    return std::string(
               "(SELECT p.status FROM trovel_export_publishes p WHERE p.export_id = trovel_exports.id AND "
               "p.platform = '") +
           std::string(platform) + "' ORDER BY p.updated_at DESC LIMIT 1)";
  };
  // is_export_published's rule.
  const std::string published =
      "COALESCE(CASE WHEN trovel_exports.format_id IN ('tiktok', 'vertical-short', 'youtube-shorts') THEN " +
      latest("tiktok") + " = 'succeeded' AND " + latest("youtube") +
      " = 'succeeded' WHEN trovel_exports.format_id = 'youtube' THEN " + latest("youtube") +
      " = 'succeeded' ELSE 0 END, 0)";
  // ?1 holds the characters to strip, so a column of nothing but white space counts as blank, as
  // does a NULL.
  const auto blank = [](std::string_view column) {
    return "trim(COALESCE(trovel_exports." + std::string(column) + ", ''), ?1) = ''";
  };
  const std::string missing =
      "(" + blank("social_title") + " OR " + blank("social_description") + " OR " + blank("social_hashtags") + ")";

  // The position in this list is the parameter number: ?1 the white space, ?2 the format ids, ?3
  // the project id if given. Later additions must keep that order.
  std::vector<sql::Value> params{sql::text(std::string(white_space_characters()))};
  std::string where = " WHERE trovel_exports.format_id IN (SELECT value FROM json_each(?2))";
  // An empty list of formats matches no export, rather than lifting the filter.
  params.push_back(sql::text(repo::json_text_array(query.format_ids)));
  where += std::string(" AND ") + (query.has_transcript ? "NOT " : "") + blank("transcript_timestamped");
  if (query.project_id) {
    where += " AND trovel_exports.project_id = ?3";
    params.push_back(sql::text(*query.project_id));
  }
  switch (query.state) {
    case ExportListState::All: break;
    case ExportListState::Published: where += " AND " + published; break;
    // NOT works here because the published expression ends in COALESCE(..., 0). An export without
    // publishes would otherwise compare as NULL, NOT NULL is NULL again, and the row would vanish
    // from both Ready and Incomplete.
    case ExportListState::Ready: where += " AND NOT " + published + " AND NOT " + missing; break;
    case ExportListState::Incomplete: where += " AND NOT " + published + " AND " + missing; break;
  }
  // A value above the signed maximum would turn negative in the cast, and SQLite reads a negative
  // LIMIT as no limit.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };

  ExportListPage page;
  // Counts with the same filter as the page query, so total covers all matches and not just the
  // page.
  auto counted = HX_TRY(conn.query_one("SELECT COUNT(*) AS n FROM trovel_exports" + where, params));
  page.total = counted ? static_cast<std::uint64_t>(HX_TRY(counted->i64("n")).value_or(0)) : 0;
  // With a total of 45, a skip of 45 or more returns the total with no items and saves the second
  // query.
  if (query.rows == 0 || query.skip >= page.total) return page;

  // Exports of the same time keep the order they were stored in, either way.
  const char* order = query.newest_first ? " ORDER BY trovel_exports.exported_at DESC, trovel_exports.rowid ASC"
                                         : " ORDER BY trovel_exports.exported_at ASC, trovel_exports.rowid ASC";
  const std::string sql =
      "SELECT " + repo::select_list(kTrovelExportsTable, kTrovelExportColumns) +
      ", COALESCE((SELECT local_projects.name FROM local_projects WHERE local_projects.id = trovel_exports.project_id "
      "AND local_projects.project_type = 'trovel'), trovel_exports.project_id) AS list_project_name, " +
      published + " AS list_is_published FROM trovel_exports" + where + order + " LIMIT ? OFFSET ?";
  // The plain ? marks of LIMIT and OFFSET take the numbers after the highest one used: ?4 and ?5
  // with a project id, ?3 and ?4 without. Rows must therefore be added before skip.
  std::vector<sql::Value> page_params = params;
  page_params.push_back(sql::integer(clamp(query.rows)));
  page_params.push_back(sql::integer(clamp(query.skip)));
  auto rows = HX_TRY(conn.query(sql, page_params));
  page.items.reserve(rows.size());
  for (const auto& row : rows) {
    ExportListPageItem item;
    item.row = HX_TRY(trovel_export_model_from_row(row));
    item.project_name = HX_TRY(row.text("list_project_name")).value_or(item.row.project_id);
    item.is_published = HX_TRY(row.i64("list_is_published")).value_or(0) != 0;
    page.items.push_back(std::move(item));
  }
  return page;
}

// Walks the column descriptors so that the keys follow table order, and slips the derived keys in
// right after the column they belong to: projectName and the owner keys after projectId, platform
// and formatLabel after formatId. Renaming either column in the list means changing the names
// compared here, or those keys disappear from the output.
json::Ordered export_list_item_to_json(const TrovelExportListItem& item) {
  json::Ordered j = json::Ordered::object();
  for (const auto& column : kTrovelExportColumnDescriptors) {
    if (column.name == "render_signature") continue;  // the list never shows it
    // The model type is spelled out because item is a derived type, while the descriptors belong
    // to its base.
    j[std::string(column.json_key)] = column_json<TrovelExportModel>(item, column);
    if (column.name == "project_id") {
      j["projectName"] = item.project_name;
      j["trovelOwnerId"] = null_or(item.trovel_owner_id);
      j["trovelOwnerName"] = null_or(item.trovel_owner_name);
    } else if (column.name == "format_id") {
      j["platform"] = item.platform;
      j["formatLabel"] = item.format_label;
    }
  }
  j["missingFields"] = item.missing_fields;
  j["hasTranscript"] = item.has_transcript;
  json::Ordered publishes = json::Ordered::array();
  // An export without publishes still gets the key, with an empty array.
  for (const auto& p : item.publishes) publishes.push_back(export_publish_to_json(p));
  j["publishes"] = std::move(publishes);
  j["isPublished"] = item.is_published;
  return j;
}

json::Ordered export_publish_to_json(const TrovelExportPublishModel& publish) { return to_json(publish); }

json::Ordered owner_channel_to_json(const TrovelOwnerChannelModel& channel) { return to_json(channel); }

}  // namespace hx::storage
