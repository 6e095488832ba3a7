// list_exports, get_export_details and patch_export_social_metadata: the
// social metadata of the short-form exports. Exports of any other format are
// never listed and are answered as not found.

#include <algorithm>

#include "core/time.h"
#include "mcp/server.h"
#include "storage/export_social_util.h"
#include "storage/repository/export_map_repository.h"
#include "storage/repository/export_repository.h"
#include "storage/repository/query_util.h"

namespace hx::mcp {
namespace {

using json::Ordered;
using storage::TrovelExportModel;

McpExportStatusFilter state_of(const storage::TrovelExportListItem& item) {
  if (item.is_published) return McpExportStatusFilter::Published;
  return item.missing_fields.empty() ? McpExportStatusFilter::Ready : McpExportStatusFilter::Incomplete;
}

Ordered text_or_null(const std::string& text) {
  return storage::is_blank(text) ? Ordered(nullptr) : Ordered(text);
}

Result<std::optional<TrovelExportModel>> find_export_on(sql::Connection& conn, std::string_view export_id) {
  static const std::string sql =
      "SELECT " + storage::repo::select_list(storage::kTrovelExportsTable, storage::kTrovelExportColumns) +
      " FROM trovel_exports WHERE trovel_exports.id = ? LIMIT 1";
  auto row = HX_TRY(conn.query_one(sql, {sql::text(std::string(export_id))}));
  if (!row) return std::optional<TrovelExportModel>{};
  auto model = HX_TRY(storage::trovel_export_model_from_row(*row));
  return std::optional<TrovelExportModel>(std::move(model));
}

// The social patch of the export repository, on one connection so that the
// lookup, the short-form check, the merge and the write happen inside one
// write transaction: a writer elsewhere that patches the same export at the
// same time waits for it instead of overwriting it with a stale merge.
Result<TrovelExportModel> patch_short_form_export(const storage::Database& db, std::string_view export_id,
                                                  const storage::TrovelExportSocialPatch& patch,
                                                  storage::TrovelExportSocialPatchMode mode) {
  return db.transaction([&](sql::Connection& c) -> Result<TrovelExportModel> {
    auto found = HX_TRY(find_export_on(c, export_id));
    auto row = HX_TRY(ensure_short_form_export(std::move(found), export_id));

    std::string title = storage::merge_social_field(row.social_title, patch.social_title, mode);
    std::string description = storage::merge_social_field(row.social_description, patch.social_description, mode);
    std::string hashtags = storage::merge_social_field(row.social_hashtags, patch.social_hashtags, mode);
    std::string description_timestamped = row.social_description_timestamped;

    double duration = 0.0;
    if (row.clip_start_sec && row.clip_end_sec && *row.clip_end_sec > *row.clip_start_sec) {
      duration = *row.clip_end_sec - *row.clip_start_sec;
    }
    // Only the description can be given here, so the timestamped description
    // is rebuilt from it when it was given and the stored one is blank.
    if (patch.social_description && storage::is_blank(description_timestamped) && !storage::is_blank(description)) {
      description_timestamped =
          storage::build_timestamped_description(description, row.transcript_timestamped, duration);
    }

    HX_TRY(c.execute(
        "UPDATE trovel_exports SET social_title = ?, social_description = ?, social_description_timestamped = ?, "
        "social_hashtags = ?, updated_at = ? WHERE id = ?",
        {sql::text(std::move(title)), sql::text(std::move(description)), sql::text(std::move(description_timestamped)),
         sql::text(std::move(hashtags)), sql::text(time::now_rfc3339()), sql::text(std::string(export_id))}));
    auto written = HX_TRY(find_export_on(c, export_id));
    if (!written) return fail("Export not found: " + std::string(export_id));
    return std::move(*written);
  });
}

}  // namespace

bool is_short_form_format(std::string_view format_id) {
  return format_id == "tiktok" || format_id == "youtube" || format_id == "vertical-short" ||
         format_id == "youtube-shorts";
}

Result<TrovelExportModel> ensure_short_form_export(std::optional<TrovelExportModel> found,
                                                   std::string_view export_id) {
  if (!found || !is_short_form_format(found->format_id)) return fail("Export not found: " + std::string(export_id));
  return std::move(*found);
}

ToolText list_exports(const ToolEnv& env, const ListExportsParams& params) {
  std::optional<std::string_view> project;
  if (params.project_id) project = *params.project_id;
  auto map = HX_TRY(storage::build_export_map(env.db, project));

  std::vector<std::pair<const storage::TrovelExportListItem*, McpExportStatusFilter>> kept;
  for (const auto& item : map) {
    if (!is_short_form_format(item.format_id)) continue;
    const McpExportStatusFilter state = state_of(item);
    if (params.status != McpExportStatusFilter::All && params.status != state) continue;
    if (!storage::is_blank(item.transcript_timestamped) != params.has_transcript) continue;
    kept.emplace_back(&item, state);
  }
  const bool newest = params.sort == McpExportSort::Newest;
  std::stable_sort(kept.begin(), kept.end(), [newest](const auto& a, const auto& b) {
    return newest ? a.first->exported_at > b.first->exported_at : a.first->exported_at < b.first->exported_at;
  });

  const std::size_t total = kept.size();
  const std::size_t begin = std::min<std::size_t>(params.skip, total);
  const std::size_t end = begin + std::min<std::size_t>(params.rows, total - begin);
  Ordered items = Ordered::array();
  for (std::size_t i = begin; i < end; ++i) {
    const auto& [item, state] = kept[i];
    Ordered o;
    o["exportId"] = item->id;
    o["projectId"] = item->project_id;
    o["projectName"] = item->project_name;
    o["clipIndex"] = item->clip_index;
    o["platform"] = item->platform;
    o["exportedAt"] = item->exported_at;
    o["status"] = std::string(export_status_name(state));
    items.push_back(std::move(o));
  }
  Ordered out;
  out["items"] = std::move(items);
  out["total"] = total;
  out["skip"] = params.skip;
  out["rows"] = params.rows;
  return json::pretty(out);
}

ToolText get_export_details(const ToolEnv& env, const GetExportDetailsParams& params) {
  auto found = HX_TRY(storage::find_export(env.db, params.export_id));
  auto row = HX_TRY(ensure_short_form_export(std::move(found), params.export_id));
  Ordered out;
  out["exportId"] = row.id;
  out["projectId"] = row.project_id;
  out["platform"] = std::string(storage::platform_key(row.format_id));
  out["exportedAt"] = row.exported_at;
  out["transcriptTimestamped"] = text_or_null(row.transcript_timestamped);
  out["title"] = text_or_null(row.social_title);
  out["description"] = text_or_null(row.social_description);
  out["hashtags"] = text_or_null(row.social_hashtags);
  return json::pretty(out);
}

ToolText patch_export_social_metadata(const ToolEnv& env, const PatchExportSocialParams& params) {
  storage::TrovelExportSocialPatch patch;
  patch.social_title = params.title;
  patch.social_description = params.description;
  patch.social_hashtags = params.hashtags;
  const auto mode = params.mode == McpPatchMode::Overwrite ? storage::TrovelExportSocialPatchMode::Overwrite
                                                           : storage::TrovelExportSocialPatchMode::FillMissing;
  auto row = HX_TRY(patch_short_form_export(env.db, params.export_id, patch, mode));

  if (env.announce) env.announce(trovel::TrovelExportsChangedEvent{row.project_id, row.id, "mcp"});

  Ordered out;
  out["exportId"] = row.id;
  out["title"] = row.social_title;
  out["description"] = row.social_description;
  out["hashtags"] = row.social_hashtags;
  return json::pretty(out);
}

}  // namespace hx::mcp
