// list_exports, get_export_details and patch_export_social_metadata: the
// social metadata of the short-form exports. Exports of any other format are
// never listed and are answered as not found.

#include <algorithm>

#include "mcp/server.h"
#include "storage/export_social_util.h"
#include "storage/repository/export_map_repository.h"
#include "storage/repository/export_repository.h"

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

// The social patch of the export repository inside one write transaction,
// with the short-form check between the lookup and the patch: a writer
// elsewhere that patches the same export at the same time waits for it
// instead of overwriting it with a stale merge.
Result<TrovelExportModel> patch_short_form_export(const storage::Database& db, std::string_view export_id,
                                                  const storage::TrovelExportSocialPatch& patch,
                                                  storage::TrovelExportSocialPatchMode mode) {
  return db.transaction([&](sql::Connection& c) -> Result<TrovelExportModel> {
    auto found = HX_TRY(storage::find_export(c, export_id));
    auto row = HX_TRY(ensure_short_form_export(std::move(found), export_id));
    return storage::patch_export_social(c, row, patch, mode);
  });
}

}  // namespace

bool is_short_form_format(std::string_view format_id) {
  return format_id == "tiktok" || format_id == "youtube" || format_id == "vertical-short" ||
         format_id == "youtube-shorts";
}

Result<TrovelExportModel> ensure_short_form_export(std::optional<TrovelExportModel> found,
                                                   std::string_view export_id) {
  if (!found || !is_short_form_format(found->format_id)) {
    return fail(ErrorKind::not_found, "Export not found: " + std::string(export_id));
  }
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
