/*
 * Keeps owners' social channels, one row per owner and platform. A JSON object is read into an
 * upsert input; the upsert then looks up the row by owner and platform and either changes it in
 * place or inserts a new one. The select statements share one column list with the model's row
 * reader, and the insert takes its columns and values from the model's column tables.
 */
#include "storage/repository/owner_channel_repository.h"

#include <utility>

#include "core/time.h"
#include "core/uuid.h"
#include "storage/export_social_util.h"
#include "storage/models/column_ops.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

constexpr std::string_view kInputExpecting = "struct TrovelOwnerChannelUpsertInput";

// Built once, on the first call. It ends without a space or a WHERE, so callers append text that
// starts with a space.
const std::string& select_channels() {
  static const std::string sql = "SELECT " + repo::select_list(kTrovelOwnerChannelsTable, kTrovelOwnerChannelColumns) +
                                 " FROM trovel_owner_channels";
  return sql;
}

}  // namespace

Result<TrovelOwnerChannelUpsertInput> read_owner_channel_upsert_input(const json::Json& value) {
  auto fields = HX_TRY(json::Fields::of(value, kInputExpecting));
  TrovelOwnerChannelUpsertInput in;
  in.id = HX_TRY(fields.opt<std::string>("id"));
  // Pairs each required key with the member it fills. The pointers lead into `in`, so `in` has to
  // be declared before the table.
  struct Required {
    std::string_view key;
    std::string* target;
  };
  const Required required[] = {{"ownerId", &in.owner_id},
                               {"platform", &in.platform},
                               {"externalId", &in.external_id},
                               {"displayName", &in.display_name}};
  // Values first, then the first missing key, as the reader of a derived record does.
  for (const auto& r : required) {
    // A missing key is passed over here and reported below, so a wrong type wins: with a number as
    // ownerId and no platform, the error is about ownerId's type.
    if (const auto* v = fields.find(r.key)) *r.target = HX_TRY(json::read<std::string>(*v));
  }
  for (const auto& r : required) {
    if (!fields.has(r.key)) return fail(json::missing_field(r.key));
  }
  return in;
}

Result<std::vector<TrovelOwnerChannelModel>> list_owner_channels(const Database& db, std::string_view owner_id) {
  static const std::string sql =
      select_channels() + " WHERE trovel_owner_channels.owner_id = ? ORDER BY trovel_owner_channels.platform ASC";
  auto rows = HX_TRY(db.query(sql, {sql::text(std::string(owner_id))}));
  return repo::read_all(rows, trovel_owner_channel_model_from_row);
}

Result<TrovelOwnerChannelModel> upsert_owner_channel(const Database& db, const TrovelOwnerChannelUpsertInput& input) {
  const std::string now = time::now_rfc3339();
  static const std::string find_sql =
      select_channels() + " WHERE trovel_owner_channels.owner_id = ? AND trovel_owner_channels.platform = ? LIMIT 1";
  auto row = HX_TRY(db.query_one(find_sql, {sql::text(input.owner_id), sql::text(input.platform)}));
  if (row) {
    auto channel = HX_TRY(trovel_owner_channel_model_from_row(*row));
    HX_TRY(db.execute(
        "UPDATE trovel_owner_channels SET external_id = ?, display_name = ?, updated_at = ? WHERE id = ?",
        {sql::text(input.external_id), sql::text(input.display_name), sql::text(now), sql::text(channel.id)}));
    // The row is not read again, so these three assignments must match the UPDATE's SET list for
    // the returned model to equal what is stored.
    channel.external_id = input.external_id;
    channel.display_name = input.display_name;
    channel.updated_at = now;
    return channel;
  }
  // Filled by position, so the values must follow the model's member order; the two `now` are
  // created_at and updated_at.
  TrovelOwnerChannelModel channel{input.id && !is_blank(*input.id) ? *input.id : uuid_v4(),
                                  input.owner_id,
                                  input.platform,
                                  input.external_id,
                                  input.display_name,
                                  now,
                                  now};
  static const std::string insert_sql = "INSERT INTO trovel_owner_channels (" +
                                        repo::column_names(kTrovelOwnerChannelColumns) + ") VALUES (" +
                                        repo::placeholders(kTrovelOwnerChannelColumns.size()) + ")";
  HX_TRY(db.execute(insert_sql, row_values(channel, kTrovelOwnerChannelColumnDescriptors)));
  return channel;
}

Status delete_owner_channel(const Database& db, std::string_view channel_id) {
  HX_TRY(db.execute("DELETE FROM trovel_owner_channels WHERE id = ?", {sql::text(std::string(channel_id))}));
  return ok();
}

}  // namespace hx::storage
