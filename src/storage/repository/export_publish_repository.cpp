#include "storage/repository/export_publish_repository.h"

#include <array>
#include <utility>

#include "core/time.h"
#include "core/uuid.h"
#include "storage/repository/input_fields.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

using json::Json;
using Input = TrovelExportPublishUpsertInput;

constexpr std::string_view kExpecting = "struct TrovelExportPublishUpsertInput";
constexpr std::string_view kExpectingLength = "struct TrovelExportPublishUpsertInput with 8 elements";

using Field = repo::InputField<Input>;
using repo::read_into;

const std::array<Field, 8> kFields = {{
    {"exportId", true, [](Input& in, const Json& v) { return read_into(in.export_id, v); }},
    {"platform", true, [](Input& in, const Json& v) { return read_into(in.platform, v); }},
    {"status", true, [](Input& in, const Json& v) { return read_into(in.status, v); }},
    {"jobId", false, [](Input& in, const Json& v) { return read_into(in.job_id, v); }},
    {"externalId", false, [](Input& in, const Json& v) { return read_into(in.external_id, v); }},
    {"watchUrl", false, [](Input& in, const Json& v) { return read_into(in.watch_url, v); }},
    {"errorMessage", false, [](Input& in, const Json& v) { return read_into(in.error_message, v); }},
    {"publishedAt", false, [](Input& in, const Json& v) { return read_into(in.published_at, v); }},
}};

const std::string& select_publishes() {
  static const std::string sql = "SELECT " + repo::select_list(kTrovelExportPublishesTable, kTrovelExportPublishColumns) +
                                 " FROM trovel_export_publishes";
  return sql;
}

}  // namespace

Result<TrovelExportPublishUpsertInput> read_export_publish_upsert_input(const json::Json& value) {
  if (value.is_object()) return repo::read_fields_from_object(value, kFields);
  if (value.is_array()) {
    Input input;
    HX_TRY_STATUS(repo::read_fields_from_array(input, value, kFields));
    if (value.size() != kFields.size()) return fail(json::invalid_length(value.size(), kExpectingLength));
    return input;
  }
  return fail(json::invalid_type(value, kExpecting));
}

std::string_view normalize_publish_status(std::string_view status) {
  if (status == "failed") return "failed";
  if (status == "succeeded") return "succeeded";
  return "pending";
}

Result<TrovelExportPublishModel> upsert_export_publish(const Database& db,
                                                       const TrovelExportPublishUpsertInput& input) {
  const std::string status(normalize_publish_status(input.status));
  // Looked up and written under one write lock: two upserts for one export
  // and platform, from either program, end in one row.
  return db.transaction([&](sql::Connection& conn) -> Result<TrovelExportPublishModel> {
    const std::string now = time::now_rfc3339();

    static const std::string lookup = select_publishes() +
                                      " WHERE trovel_export_publishes.export_id = ? AND "
                                      "trovel_export_publishes.platform = ? "
                                      "ORDER BY trovel_export_publishes.updated_at DESC LIMIT 1";
    auto found_row = HX_TRY(conn.query_one(lookup, {sql::text(input.export_id), sql::text(input.platform)}));
    std::optional<TrovelExportPublishModel> found;
    if (found_row) found = HX_TRY(trovel_export_publish_model_from_row(*found_row));

    const std::string id = found ? found->id : uuid_v4();
    std::optional<std::string> published_at;
    if (status == "succeeded") published_at = input.published_at ? *input.published_at : now;
    const std::string created_at = found ? found->created_at : now;

    static const std::string write =
        "INSERT INTO trovel_export_publishes (" + repo::column_names(kTrovelExportPublishColumns) + ") VALUES (" +
        repo::placeholders(kTrovelExportPublishColumns.size()) +
        ") ON CONFLICT (id) DO UPDATE SET status = excluded.status, job_id = excluded.job_id, "
        "external_id = excluded.external_id, watch_url = excluded.watch_url, "
        "error_message = excluded.error_message, published_at = excluded.published_at, "
        "updated_at = excluded.updated_at";
    HX_TRY(conn.execute(write, {sql::text(id), sql::text(input.export_id), sql::text(input.platform), sql::text(status),
                              sql::opt_text(input.job_id), sql::opt_text(input.external_id),
                              sql::opt_text(input.watch_url), sql::opt_text(input.error_message),
                              sql::opt_text(std::move(published_at)), sql::text(created_at), sql::text(now)}));

    static const std::string read_back = select_publishes() + " WHERE trovel_export_publishes.id = ? LIMIT 1";
    auto row = HX_TRY(conn.query_one(read_back, {sql::text(id)}));
    if (!row) return fail("trovel_export_publish row missing after upsert");
    return trovel_export_publish_model_from_row(*row);
  });
}

Result<std::vector<TrovelExportPublishModel>> list_export_publishes(const Database& db, std::string_view export_id) {
  static const std::string listing = select_publishes() +
                                     " WHERE trovel_export_publishes.export_id = ? "
                                     "ORDER BY trovel_export_publishes.updated_at DESC";
  auto rows = HX_TRY(db.query(listing, {sql::text(std::string(export_id))}));
  std::vector<TrovelExportPublishModel> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(HX_TRY(trovel_export_publish_model_from_row(row)));
  return out;
}

Result<std::uint64_t> delete_export_publishes(const Database& db, std::span<const std::string> export_ids) {
  if (export_ids.empty()) return std::uint64_t{0};
  auto deleted = HX_TRY(
      db.execute("DELETE FROM trovel_export_publishes WHERE export_id IN (SELECT value FROM json_each(?))",
                 {sql::text(repo::json_text_array(export_ids))}));
  return static_cast<std::uint64_t>(deleted);
}

}  // namespace hx::storage
