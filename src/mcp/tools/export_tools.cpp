// list_exports, get_export_details and patch_export_social_metadata: the
// social metadata of the short-form exports. Exports of any other format are
// never listed and are answered as not found.

#include <algorithm>
#include <array>

#include "mcp/server.h"
#include "storage/export_social_util.h"
#include "storage/repository/export_map_repository.h"
#include "storage/repository/export_repository.h"

namespace hx::mcp {
namespace {

using json::Ordered;
using storage::TrovelExportModel;

// Both the query of list_exports and the check on a single export use this list, so a format added
// here becomes listable and patchable together. The array's size is written out and has to grow
// with it.
constexpr std::array<std::string_view, 4> kShortFormFormats = {"tiktok", "youtube", "vertical-short", "youtube-shorts"};

// A text that storage::is_blank accepts is answered as null, so an agent sees one form for
// unfilled fields. Both branches name Ordered because the conditional operator needs a common
// type.
Ordered text_or_null(const std::string& text) { return storage::is_blank(text) ? Ordered(nullptr) : Ordered(text); }

// The social patch of the export repository inside one write transaction,
// with the short-form check between the lookup and the patch: a writer
// elsewhere that patches the same export at the same time waits for it
// instead of overwriting it with a stale merge.
Result<TrovelExportModel> patch_short_form_export(const storage::Database& db, std::string_view export_id,
                                                  const storage::TrovelExportSocialPatch& patch,
                                                  storage::TrovelExportSocialPatchMode mode) {
  // Lookup and patch both use the transaction's connection `c`; going through `db` for the lookup
  // would take it out of the transaction. Either HX_TRY leaves the lambda early, so the patch does
  // not run for a missing export or one of another format.
  return db.transaction([&](sql::Connection& c) -> Result<TrovelExportModel> {
    auto found = HX_TRY(storage::find_export(c, export_id));
    auto row = HX_TRY(ensure_short_form_export(std::move(found), export_id));
    return storage::patch_export_social(c, row, patch, mode);
  });
}

}  // namespace

bool is_short_form_format(std::string_view format_id) {
  return std::find(kShortFormFormats.begin(), kShortFormFormats.end(), format_id) != kShortFormFormats.end();
}

Result<TrovelExportModel> ensure_short_form_export(std::optional<TrovelExportModel> found, std::string_view export_id) {
  // The empty case must be tested first, since reading format_id through an empty optional is
  // undefined.
  if (!found || !is_short_form_format(found->format_id)) {
    return fail(ErrorKind::not_found, "Export not found: " + std::string(export_id));
  }
  return std::move(*found);
}

ToolText list_exports(const ToolEnv& env, const ListExportsParams& params) {
  storage::ExportListPageQuery query;
  query.project_id = params.project_id;
  query.format_ids.assign(kShortFormFormats.begin(), kShortFormFormats.end());
  query.has_transcript = params.has_transcript;
  switch (params.status) {
    case McpExportStatusFilter::All: query.state = storage::ExportListState::All; break;
    case McpExportStatusFilter::Incomplete: query.state = storage::ExportListState::Incomplete; break;
    case McpExportStatusFilter::Ready: query.state = storage::ExportListState::Ready; break;
    case McpExportStatusFilter::Published: query.state = storage::ExportListState::Published; break;
  }
  // The repository takes a flag instead of the enumeration, so Oldest becomes false.
  query.newest_first = params.sort == McpExportSort::Newest;
  query.skip = params.skip;
  query.rows = params.rows;
  auto page = HX_TRY(env.db.with_connection([&](sql::Connection& c) { return storage::list_export_page(c, query); }));

  Ordered items = Ordered::array();
  for (const auto& item : page.items) {
    // The status is worked out for each row because the filter may be All, which mixes them. Being
    // published wins: a published export that lacks a field still reads "published", while an
    // unpublished one lacking a single field reads "incomplete".
    const McpExportStatusFilter state = item.is_published ? McpExportStatusFilter::Published
                                                          : (storage::missing_social_fields(item.row).empty()
                                                                 ? McpExportStatusFilter::Ready
                                                                 : McpExportStatusFilter::Incomplete);
    Ordered o;
    o["exportId"] = item.row.id;
    o["projectId"] = item.row.project_id;
    o["projectName"] = item.project_name;
    o["clipIndex"] = item.row.clip_index;
    o["platform"] = std::string(storage::platform_key(item.row.format_id));
    o["exportedAt"] = item.row.exported_at;
    o["status"] = std::string(export_status_name(state));
    items.push_back(std::move(o));
  }
  Ordered out;
  out["items"] = std::move(items);
  out["total"] = page.total;
  // skip and rows repeat the request, not the number of items returned. After skip 20 and rows 20,
  // the next page is asked for with skip 40.
  out["skip"] = params.skip;
  out["rows"] = params.rows;
  return json::pretty(out);
}

ToolText get_export_details(const ToolEnv& env, const GetExportDetailsParams& params) {
  // A single read with nothing written, so it needs no transaction of the kind
  // patch_short_form_export opens.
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
  // The optionals are handed on unchanged, so a text that was not given stays distinct from an
  // empty text that was.
  patch.social_title = params.title;
  patch.social_description = params.description;
  patch.social_hashtags = params.hashtags;
  const auto mode = params.mode == McpPatchMode::Overwrite ? storage::TrovelExportSocialPatchMode::Overwrite
                                                           : storage::TrovelExportSocialPatchMode::FillMissing;
  auto row = HX_TRY(patch_short_form_export(env.db, params.export_id, patch, mode));

  // Comes after the patch has succeeded, as HX_TRY above returns on failure and nothing is then
  // announced. The test is needed because McpServer's announcer defaults to an empty function, and
  // calling an empty std::function throws. The project id comes from the row, since the parameters
  // name only the export.
  if (env.announce) env.announce(trovel::TrovelExportsChangedEvent{row.project_id, row.id, "mcp"});

  Ordered out;
  out["exportId"] = row.id;
  // Texts are answered as the patched row holds them, so a blank title comes back as a blank text
  // here where get_export_details gives null.
  out["title"] = row.social_title;
  out["description"] = row.social_description;
  out["hashtags"] = row.social_hashtags;
  return json::pretty(out);
}

}  // namespace hx::mcp
