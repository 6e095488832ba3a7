/*
 * Stores, finds, lists and deletes export rows, and patches their social texts. Upsert and patch
 * share one pattern: read the stored row, merge the given values into it, write, then read the row
 * back through the same connection, so the caller gets what the database holds. The Database forms
 * of both wrap these steps in a transaction, and the patch form that takes a connection leaves
 * that to its caller. The reads build on one SELECT text made from the column list.
 */
#include "storage/repository/export_repository.h"

#include <utility>

#include "core/time.h"
#include "storage/error.h"
#include "storage/export_social_util.h"
#include "storage/models/column_ops.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

// Built on first use and shared by the lookup and both listings, so each row has the columns in
// the order the converter is given.
const std::string& select_exports() {
  static const std::string sql =
      "SELECT " + repo::select_list(kTrovelExportsTable, kTrovelExportColumns) + " FROM trovel_exports";
  return sql;
}

const std::string& find_by_id_sql() {
  static const std::string sql = select_exports() + " WHERE trovel_exports.id = ? LIMIT 1";
  return sql;
}

// INSERT naming every column; on a conflict on id every column but id and
// created_at takes the attempted insert's value, so a stored created_at stays
// even when another writer inserted the row after our lookup.
const std::string& upsert_sql() {
  // The column list drives the insert names, the placeholders and the update assignments alike, so
  // a new column reaches all three without an edit here.
  static const std::string sql = [] {
    std::string s = "INSERT INTO trovel_exports (" + repo::column_names(kTrovelExportColumns) + ") VALUES (" +
                    repo::placeholders(kTrovelExportColumns.size()) + ") ON CONFLICT (id) DO UPDATE SET ";
    bool first = true;
    for (std::string_view c : kTrovelExportColumns) {
      if (c == "id" || c == "created_at") continue;
      // The separator goes in front of every assignment but the first one written, so skipped
      // columns leave no stray comma: "project_id = excluded.project_id, exported_at =
      // excluded.exported_at".
      if (!first) s += ", ";
      first = false;
      s.append(c).append(" = excluded.").append(c);
    }
    return s;
  }();
  return sql;
}

// `Source` is the Database (a pooled connection per statement) or one
// sql::Connection.
template <class Source>
Result<std::optional<TrovelExportModel>> read_one(Source& db, std::string_view export_id) {
  // Inside a transaction the source must be that transaction's connection, since a Database would
  // run the lookup on a pooled connection of its own.
  auto row = HX_TRY(db.query_one(find_by_id_sql(), {sql::text(std::string(export_id))}));
  if (!row) return std::optional<TrovelExportModel>{};
  return std::optional<TrovelExportModel>(HX_TRY(trovel_export_model_from_row(*row)));
}

// A Kept column: the given value, else the stored one, else empty.
template <class T>
T kept(std::optional<T>&& given, const T* stored) {
  // Only presence counts, not content: a given empty text replaces a stored "abc", while an absent
  // one keeps "abc". The stored pointer is null when the row is new.
  if (given) return std::move(*given);
  if (stored) return *stored;
  return T{};
}
// The overload for columns that are themselves optional: with nothing given, a stored empty value
// stays empty, and a new row gets none instead of a default value.
template <class T>
std::optional<T> kept(std::optional<T>&& given, const std::optional<T>* stored) {
  if (given) return std::move(given);
  if (stored) return *stored;
  return std::nullopt;
}

// The Kept columns of the input merged with the stored row.
#define HX_MERGE_KEPT(member, Type, Enumerator, json_key, schema, given) HX_MERGE_KEPT_##given(member)
// Columns marked Given or Derived expand to nothing in this pass; the copying pass or the caller
// has to fill them.
#define HX_MERGE_KEPT_Given(member)
// The conditional has the member's pointer type even when it is null, and this is what lets the
// compiler choose between the two overloads of kept.
#define HX_MERGE_KEPT_Kept(member) row.member = kept(std::move(input.member), stored ? &stored->member : nullptr);
#define HX_MERGE_KEPT_Derived(member)

// Consumes the input: kept columns are moved out of it, so the caller must take whatever it still
// needs beforehand. The project id and the created and updated times are set by upsert_export
// afterwards.
TrovelExportModel merged_row(TrovelExportUpsertInput&& input, const std::optional<TrovelExportModel>& stored) {
  TrovelExportModel row;
  HX_TROVEL_EXPORT_COLUMNS(HX_COPY_GIVEN)
  HX_TROVEL_EXPORT_COLUMNS(HX_MERGE_KEPT)
  return row;
}

}  // namespace

Result<TrovelExportModel> upsert_export(const Database& db, std::string_view project_id,
                                        TrovelExportUpsertInput input) {
  // Read, merge and write under one write lock: fields the input leaves out
  // keep what is stored at the write, also what the other program just wrote.
  return db.transaction([&](sql::Connection& conn) -> Result<TrovelExportModel> {
    const std::optional<TrovelExportModel> stored = HX_TRY(read_one(conn, input.id));
    // Taken before the input is moved away, for the read-back at the end.
    const std::string id = input.id;
    TrovelExportModel row = merged_row(std::move(input), stored);
    row.project_id = std::string(project_id);
    // For a new row this is the exported_at just merged, so a first upsert exported at
    // "2024-01-02T00:00:00Z" is also created at that time; later upserts carry the stored value.
    row.created_at = stored ? stored->created_at : row.exported_at;
    row.updated_at = time::now_rfc3339();

    HX_TRY(conn.execute(upsert_sql(), row_values(std::move(row), kTrovelExportColumnDescriptors)));

    auto written = HX_TRY(read_one(conn, id));
    if (!written) return fail("trovel_export row missing after upsert");
    return std::move(*written);
  });
}

Result<std::optional<TrovelExportModel>> find_export(const Database& db, std::string_view export_id) {
  return read_one(db, export_id);
}

Result<std::optional<TrovelExportModel>> find_export(sql::Connection& conn, std::string_view export_id) {
  return read_one(conn, export_id);
}

Result<std::vector<TrovelExportModel>> list_project_exports(const Database& db, std::string_view project_id) {
  return list_export_rows(db, project_id);
}

Result<std::vector<TrovelExportModel>> list_export_rows(const Database& db,
                                                        std::optional<std::string_view> project_id) {
  // Takes one connection and hands over to the overload below, which picks the statement.
  return db.with_connection([&](sql::Connection& conn) { return list_export_rows(conn, project_id); });
}

Result<std::vector<TrovelExportModel>> list_export_rows(sql::Connection& conn,
                                                        std::optional<std::string_view> project_id) {
  static const std::string all = select_exports() + " ORDER BY trovel_exports.exported_at DESC";
  static const std::string of_project =
      select_exports() + " WHERE trovel_exports.project_id = ? ORDER BY trovel_exports.exported_at DESC";
  std::vector<sql::Row> rows;
  // Only an absent project id lists everything; an empty text is still a filter and matches rows
  // whose project_id is empty.
  if (project_id) {
    rows = HX_TRY(conn.query(of_project, {sql::text(std::string(*project_id))}));
  } else {
    rows = HX_TRY(conn.query(all));
  }
  return repo::read_all(rows, trovel_export_model_from_row);
}

Result<std::uint64_t> delete_export(const Database& db, std::span<const std::string> export_ids) {
  if (export_ids.empty()) return std::uint64_t{0};
  // One bound JSON array carries all ids, so the statement doesn't grow with the list; ids without
  // a row simply don't add to the count.
  auto deleted = HX_TRY(db.execute("DELETE FROM trovel_exports WHERE id IN (SELECT value FROM json_each(?))",
                                   {sql::text(repo::json_text_array(export_ids))}));
  return static_cast<std::uint64_t>(deleted);
}

json::Ordered export_to_json(const TrovelExportModel& row) { return to_json(row); }

json::Ordered exports_to_json(std::span<const TrovelExportModel> rows) {
  json::Ordered array = json::Ordered::array();
  for (const auto& row : rows) array.push_back(to_json(row));
  return array;
}

// ---- Social metadata patch ----

Result<TrovelExportSocialPatch> read_export_social_patch(const json::Json& value) {
  // A key that is absent leaves its member empty, which merge_social_field later reads as "keep
  // the stored text"; an empty text is a given value.
  auto fields = HX_TRY(json::Fields::of(value, "struct TrovelExportSocialPatch"));
  TrovelExportSocialPatch patch;
  patch.social_title = HX_TRY(fields.opt<std::string>("socialTitle"));
  patch.social_short_description = HX_TRY(fields.opt<std::string>("socialShortDescription"));
  patch.social_description = HX_TRY(fields.opt<std::string>("socialDescription"));
  patch.social_description_timestamped = HX_TRY(fields.opt<std::string>("socialDescriptionTimestamped"));
  patch.social_hashtags = HX_TRY(fields.opt<std::string>("socialHashtags"));
  return patch;
}

// Both accepted forms are reduced to a name that points into the value, and the comparison at the
// end is shared. "overwrite" and {"overwrite": null} give the same mode, {"overwrite": 1} is a
// type error, and {"other": 1} is reported as an unknown variant.
Result<TrovelExportSocialPatchMode> read_export_social_patch_mode(const json::Json& value) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // Checked before the iterator is used, since an empty object has no first key to read.
    if (value.size() != 1) return fail(json::invalid_value(value, "map with a single key"));
    auto it = value.begin();
    name = &it.key();
    if (!it.value().is_null()) {
      // The name is checked first; a known name with a value is a type error.
      if (*name != "overwrite" && *name != "fill_missing") {
        return fail("unknown variant `" + *name + "`, expected `overwrite` or `fill_missing`");
      }
      return fail(json::invalid_type(it.value(), "unit variant"));
    }
  } else {
    return fail(json::invalid_type(value, "string or map"));
  }
  if (*name == "overwrite") return TrovelExportSocialPatchMode::Overwrite;
  if (*name == "fill_missing") return TrovelExportSocialPatchMode::FillMissing;
  return fail("unknown variant `" + *name + "`, expected `overwrite` or `fill_missing`");
}

namespace {

// The rule for one field: not given keeps the stored text; under
// "fill_missing" a stored text with content stays; otherwise the given text.
std::string merge_social_field(const std::string& stored, const std::optional<std::string>& given,
                               TrovelExportSocialPatchMode mode) {
  // With "Old" stored and "New" given, Overwrite yields "New" and FillMissing yields "Old"; with a
  // blank text stored, both yield "New".
  if (!given) return stored;
  if (mode == TrovelExportSocialPatchMode::FillMissing && !is_blank(stored)) return stored;
  return *given;
}

}  // namespace

Result<TrovelExportModel> patch_export_social(sql::Connection& conn, const TrovelExportModel& row,
                                              const TrovelExportSocialPatch& patch, TrovelExportSocialPatchMode mode) {
  // The merged texts live in locals, leaving the caller's row untouched; the tests below look at
  // these merged values, not at the stored ones.
  std::string title = merge_social_field(row.social_title, patch.social_title, mode);
  std::string short_description =
      merge_social_field(row.social_short_description, patch.social_short_description, mode);
  std::string description = merge_social_field(row.social_description, patch.social_description, mode);
  std::string description_timestamped =
      merge_social_field(row.social_description_timestamped, patch.social_description_timestamped, mode);
  std::string hashtags = merge_social_field(row.social_hashtags, patch.social_hashtags, mode);

  double duration = 0.0;
  // A clip from 12.5 to 42.5 gives 30 seconds. A missing bound, or an end that isn't after the
  // start, leaves the duration at 0.
  if (row.clip_start_sec && row.clip_end_sec && *row.clip_end_sec > *row.clip_start_sec) {
    duration = *row.clip_end_sec - *row.clip_start_sec;
  }

  // A given timestamped text triggers the rebuild even when FillMissing kept the stored one. A
  // given plain description does so only while the merged timestamped text is blank, so editing
  // the description doesn't replace an existing timestamped version.
  const bool rebuild = patch.social_description_timestamped.has_value() ||
                       (patch.social_description.has_value() && is_blank(description_timestamped));
  if (rebuild) {
    // The timestamped text is preferred as the source. Overwriting it with "" therefore rebuilds
    // it from the plain description, and it stays blank only when that is blank too.
    const std::string& source = is_blank(description_timestamped) ? description : description_timestamped;
    if (!is_blank(source)) {
      description_timestamped = build_timestamped_description(source, row.transcript_timestamped, duration);
    }
  }

  const std::string now = time::now_rfc3339();
  // The values are bound by position, so their order must match the SET list, with the id last for
  // the WHERE clause. All five texts are written each time, including those the patch didn't give,
  // which carry the value from the row passed in.
  const auto updated = HX_TRY(
      conn.execute("UPDATE trovel_exports SET social_title = ?, social_short_description = ?, social_description = ?, "
                   "social_description_timestamped = ?, social_hashtags = ?, updated_at = ? WHERE id = ?",
                   {sql::text(std::move(title)), sql::text(std::move(short_description)),
                    sql::text(std::move(description)), sql::text(std::move(description_timestamped)),
                    sql::text(std::move(hashtags)), sql::text(now), sql::text(row.id)}));
  // The row went away between the read and the update.
  if (updated == 0) return fail(custom_error("None of the records are updated"));

  // Read through the same connection, so the update just made is visible even inside a transaction
  // that hasn't committed.
  auto written = HX_TRY(read_one(conn, row.id));
  if (!written) return fail("trovel_export row missing after patch");
  return std::move(*written);
}

Result<TrovelExportModel> patch_export_social(const Database& db, std::string_view export_id,
                                              const TrovelExportSocialPatch& patch, TrovelExportSocialPatchMode mode) {
  // The row is read and patched under one write lock (see upsert_export).
  return db.transaction([&](sql::Connection& conn) -> Result<TrovelExportModel> {
    // The row read here is the base of the merge, so it must come from this transaction's
    // connection for the lock to cover both the read and the update.
    auto found = HX_TRY(read_one(conn, export_id));
    if (!found) return fail(ErrorKind::not_found, "Export not found: " + std::string(export_id));
    return patch_export_social(conn, *found, patch, mode);
  });
}

}  // namespace hx::storage
