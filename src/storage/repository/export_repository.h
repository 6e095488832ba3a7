#pragma once
// The one place where rows of trovel_exports are written, found, listed and
// deleted, and where an export row gets its JSON form; also the social
// metadata patch of one row.
//
// Every operation but the JSON forms and the readers runs its statements on
// the calling thread: those given the Database on connections taken from the
// pool, those given a sql::Connection on that one (so a caller can run them
// inside its own transaction). Code on the task pool moves the call to the
// blocking pool. Nothing here opens a transaction, retries or logs.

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
#include "storage/repository/export_upsert_input.h"

namespace hx::storage {

// Merges the input into the row of its id under the given project and
// returns the row as read back. Three statements: lookup, one
// INSERT ... ON CONFLICT (id) DO UPDATE, read-back. Absent optional texts
// keep the stored ones (empty for a new row); absent clip times are written
// NULL; created_at is kept once set (a new row takes exportedAt).
Result<TrovelExportModel> upsert_export(const Database& db, std::string_view project_id, TrovelExportUpsertInput input);

// The row with that id, or none.
Result<std::optional<TrovelExportModel>> find_export(const Database& db, std::string_view export_id);
Result<std::optional<TrovelExportModel>> find_export(sql::Connection& conn, std::string_view export_id);

// The rows of one project, newest exported_at first.
Result<std::vector<TrovelExportModel>> list_project_exports(const Database& db, std::string_view project_id);

// All rows, or those of the given project, newest exported_at first.
Result<std::vector<TrovelExportModel>> list_export_rows(const Database& db, std::optional<std::string_view> project_id);
Result<std::vector<TrovelExportModel>> list_export_rows(sql::Connection& conn,
                                                        std::optional<std::string_view> project_id);

// Deletes the rows with these ids in one statement; the number deleted. An
// empty list sends nothing. Callers delete the exports' publishes first.
Result<std::uint64_t> delete_export(const Database& db, std::span<const std::string> export_ids);

// The export's JSON object (every column, in column order).
json::Ordered export_to_json(const TrovelExportModel& row);
// A JSON array of such objects in list order.
json::Ordered exports_to_json(std::span<const TrovelExportModel> rows);

// ---- Social metadata patch ----

// The five social texts a patch may give; an absent one is not given.
struct TrovelExportSocialPatch {
  std::optional<std::string> social_title;
  std::optional<std::string> social_short_description;
  std::optional<std::string> social_description;
  std::optional<std::string> social_description_timestamped;
  std::optional<std::string> social_hashtags;

  bool operator==(const TrovelExportSocialPatch&) const = default;
};

// "overwrite": every given text replaces the stored one (an empty text
// clears). "fill_missing": a given text replaces only a blank stored text.
enum class TrovelExportSocialPatchMode { Overwrite, FillMissing };

// Reads the patch from a JSON object (camelCase keys; missing or null = not
// given; other keys ignored).
Result<TrovelExportSocialPatch> read_export_social_patch(const json::Json& value);

// Reads the mode from the text "overwrite" or "fill_missing", or from an
// object whose only key is one of them with the value null.
Result<TrovelExportSocialPatchMode> read_export_social_patch_mode(const json::Json& value);

// Applies the patch to the row of that id, rebuilding the timestamped
// description when the patch touches it, stamps updated_at and returns the
// row as read back. Fails with "Export not found: <id>" when there is no row.
Result<TrovelExportModel> patch_export_social(const Database& db, std::string_view export_id,
                                              const TrovelExportSocialPatch& patch, TrovelExportSocialPatchMode mode);

// The same patch applied to `row` as the caller read it on `conn` (the
// lookup and "Export not found" are the caller's): the update and the
// read-back, two statements.
Result<TrovelExportModel> patch_export_social(sql::Connection& conn, const TrovelExportModel& row,
                                              const TrovelExportSocialPatch& patch, TrovelExportSocialPatchMode mode);

}  // namespace hx::storage
