/*
 * Turns a JSON value into a publish input and keeps the stored rows that record how an export
 * fared on a platform. The upsert looks up, writes and reads back inside one transaction, while
 * listing and deleting are single statements. The SELECT text is built once from the column list,
 * and the lookup, the read-back and the listing append their own conditions to it, so they fetch
 * the same columns for the row converter.
 */
#include "storage/repository/export_publish_repository.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/time.h"
#include "core/uuid.h"
#include "storage/models/column_ops.h"
#include "storage/repository/input_fields.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

using json::Json;
using Input = TrovelExportPublishUpsertInput;

// Names the expected type in the error for a value that is neither an object nor an array.
constexpr std::string_view kExpecting = "struct TrovelExportPublishUpsertInput";
// The fields in column order: the array form's order and the order in which
// missing keys are reported.
constexpr std::array kFields = {HX_TROVEL_EXPORT_PUBLISH_COLUMNS(HX_INPUT_FIELD)};

// The count comes from kFields, so the message follows the column list when a column is added.
const std::string& expecting_length() {
  static const std::string text = fmt::format("struct TrovelExportPublishUpsertInput with {} elements", kFields.size());
  return text;
}

const std::string& select_publishes() {
  static const std::string sql = "SELECT " +
                                 repo::select_list(kTrovelExportPublishesTable, kTrovelExportPublishColumns) +
                                 " FROM trovel_export_publishes";
  return sql;
}

}  // namespace

Result<TrovelExportPublishUpsertInput> read_export_publish_upsert_input(const json::Json& value) {
  if (value.is_object()) return repo::read_fields_from_object(value, kFields);
  if (value.is_array()) {
    // The elements are read before the length is compared, so an error from an element is returned
    // ahead of the length error.
    Input input;
    HX_TRY_STATUS(repo::read_fields_from_array(input, value, kFields));
    if (value.size() != kFields.size()) return fail(json::invalid_length(value.size(), expecting_length()));
    return input;
  }
  return fail(json::invalid_type(value, kExpecting));
}

namespace {

// "failed" and "succeeded" (exactly) stay; every other text is "pending".
std::string_view normalize_publish_status(std::string_view status) {
  if (status == "failed") return "failed";
  if (status == "succeeded") return "succeeded";
  return "pending";
}

}  // namespace

Result<TrovelExportPublishModel> upsert_export_publish(const Database& db,
                                                       const TrovelExportPublishUpsertInput& input) {
  // Both the stored status and the published_at decision below use this normalized text: an input
  // status of "Succeeded" counts as "pending" and gets no publish time.
  const std::string status(normalize_publish_status(input.status));
  // Looked up and written under one write lock: two upserts for one export
  // and platform, from either program, end in one row.
  return db.transaction([&](sql::Connection& conn) -> Result<TrovelExportPublishModel> {
    const std::string now = time::now_rfc3339();

    static const std::string lookup = select_publishes() +
                                      " WHERE trovel_export_publishes.export_id = ? AND "
                                      "trovel_export_publishes.platform = ? "
                                      "ORDER BY trovel_export_publishes.updated_at DESC LIMIT 1";
    // With several rows for the pair only the newest one is found and updated; the older ones stay
    // as they are.
    auto found_row = HX_TRY(conn.query_one(lookup, {sql::text(input.export_id), sql::text(input.platform)}));
    std::optional<TrovelExportPublishModel> found;
    if (found_row) found = HX_TRY(trovel_export_publish_model_from_row(*found_row));

    TrovelExportPublishModel row;
    HX_TROVEL_EXPORT_PUBLISH_COLUMNS(HX_COPY_GIVEN)
    row.id = found ? found->id : uuid_v4();
    // Set after the macro has run, so the normalized text is stored whatever the copied columns
    // held.
    row.status = status;
    row.published_at.reset();
    // A "succeeded" upsert without a time stamps now, even over a time stored earlier, because the
    // update below takes excluded.published_at. A "failed" one with a time given still stores
    // NULL.
    if (status == "succeeded") row.published_at = input.published_at ? *input.published_at : now;
    row.created_at = found ? found->created_at : now;
    row.updated_at = now;
    // Copied out because the row is moved into the statement's values before the read-back needs
    // its id.
    const std::string id = row.id;

    // A found row reuses its id, so the insert conflicts and becomes an update; a new id inserts.
    // The SET list leaves out export_id, platform and created_at, which the lookup has already
    // matched or carried over.
    static const std::string write =
        "INSERT INTO trovel_export_publishes (" + repo::column_names(kTrovelExportPublishColumns) + ") VALUES (" +
        repo::placeholders(kTrovelExportPublishColumns.size()) +
        ") ON CONFLICT (id) DO UPDATE SET status = excluded.status, job_id = excluded.job_id, "
        "external_id = excluded.external_id, watch_url = excluded.watch_url, "
        "error_message = excluded.error_message, published_at = excluded.published_at, "
        "updated_at = excluded.updated_at";
    HX_TRY(conn.execute(write, row_values(std::move(row), kTrovelExportPublishColumnDescriptors)));

    static const std::string read_back = select_publishes() + " WHERE trovel_export_publishes.id = ? LIMIT 1";
    auto written = HX_TRY(conn.query_one(read_back, {sql::text(id)}));
    if (!written) return fail("trovel_export_publish row missing after upsert");
    return trovel_export_publish_model_from_row(*written);
  });
}

Result<std::vector<TrovelExportPublishModel>> list_export_publishes(const Database& db, std::string_view export_id) {
  static const std::string listing = select_publishes() +
                                     " WHERE trovel_export_publishes.export_id = ? "
                                     "ORDER BY trovel_export_publishes.updated_at DESC";
  auto rows = HX_TRY(db.query(listing, {sql::text(std::string(export_id))}));
  std::vector<TrovelExportPublishModel> out;
  out.reserve(rows.size());
  // The first row that can't be converted ends the listing with its error; no partial list is
  // returned.
  for (const auto& row : rows) out.push_back(HX_TRY(trovel_export_publish_model_from_row(row)));
  return out;
}

Result<std::uint64_t> delete_export_publishes(const Database& db, std::span<const std::string> export_ids) {
  if (export_ids.empty()) return std::uint64_t{0};
  // The ids travel as one JSON array in one bound parameter, so the statement text is the same for
  // any number of ids, and an id listed twice does no harm.
  auto deleted =
      HX_TRY(db.execute("DELETE FROM trovel_export_publishes WHERE export_id IN (SELECT value FROM json_each(?))",
                        {sql::text(repo::json_text_array(export_ids))}));
  return static_cast<std::uint64_t>(deleted);
}

}  // namespace hx::storage
