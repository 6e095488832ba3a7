/*
 * Stores owners and the link from a project to its owner, and returns owners together with counts
 * of their channels and projects. The counts are not stored: they are queried again for each
 * record returned. Helpers that take a connection do the reading, so the same code serves plain
 * reads and the read-back inside the upsert's transaction. Writes that depend on what is stored
 * run their checks and changes in one transaction.
 */
#include "storage/repository/owner_repository.h"

#include <utility>

#include "core/time.h"
#include "core/uuid.h"
#include "storage/export_social_util.h"
#include "storage/models/column_ops.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

constexpr std::string_view kInputExpecting = "struct TrovelOwnerUpsertInput";

const std::string& select_owners() {
  static const std::string sql =
      "SELECT " + repo::select_list(kTrovelOwnersTable, kTrovelOwnerColumns) + " FROM trovel_owners";
  return sql;
}

// Shared by get_owner_on and the merge in upsert_owner, so both read the same columns in the same
// way.
const std::string& select_owner_by_id() {
  static const std::string sql = select_owners() + " WHERE trovel_owners.id = ? LIMIT 1";
  return sql;
}

// Expects a statement with one text parameter and a result column named n. A missing row or a null
// n counts as 0.
Result<std::int64_t> count(sql::Connection& conn, const char* sql, std::string_view key) {
  auto row = HX_TRY(conn.query_one(sql, {sql::text(std::string(key))}));
  if (!row) return std::int64_t{0};
  return HX_TRY(row->i64("n")).value_or(0);
}

Result<OwnerCounts> counts_on(sql::Connection& conn, std::string_view owner_id) {
  OwnerCounts c;
  c.channel_count = HX_TRY(count(conn, "SELECT COUNT(*) AS n FROM trovel_owner_channels WHERE owner_id = ?", owner_id));
  c.project_count = HX_TRY(count(conn, "SELECT COUNT(*) AS n FROM local_projects WHERE trovel_owner_id = ?", owner_id));
  return c;
}

// Works on the caller's connection so that upsert_owner can see its own row before the commit. An
// unknown id returns before the counts are queried.
Result<std::optional<TrovelOwnerRecord>> get_owner_on(sql::Connection& conn, std::string_view owner_id) {
  auto row = HX_TRY(conn.query_one(select_owner_by_id(), {sql::text(std::string(owner_id))}));
  if (!row) return std::optional<TrovelOwnerRecord>{};
  auto owner = HX_TRY(trovel_owner_model_from_row(*row));
  auto counts = HX_TRY(counts_on(conn, owner.id));
  return std::optional<TrovelOwnerRecord>(
      TrovelOwnerRecord{std::move(owner), counts.channel_count, counts.project_count});
}

}  // namespace

Result<TrovelOwnerUpsertInput> read_owner_upsert_input(const json::Json& value) {
  auto fields = HX_TRY(json::Fields::of(value, kInputExpecting));
  TrovelOwnerUpsertInput in;
  in.id = HX_TRY(fields.opt<std::string>("id"));
  if (const auto* v = fields.find("name")) in.name = HX_TRY(json::read<std::string>(*v));
  // Tests for the key first, because absent and null differ here: an absent key leaves the outer
  // optional empty, while null sets it to an empty inner one, which upsert_owner takes as "clear
  // the avatar".
  if (const auto* v = fields.find("avatarUrl")) in.avatar_url = HX_TRY(json::read<std::optional<std::string>>(*v));
  in.notes = HX_TRY(fields.opt<std::string>("notes"));
  // Checked last, so a value of the wrong type in any known key is reported before a missing name.
  if (!fields.has("name")) return fail(json::missing_field("name"));
  return in;
}

json::Ordered owner_to_json(const TrovelOwnerRecord& record) {
  json::Ordered j = to_json(record.owner);
  j["channelCount"] = record.channel_count;
  j["projectCount"] = record.project_count;
  return j;
}

// The owner itself is not looked up: an unknown id is no error and gives 0 and 0 unless rows still
// name it.
Result<OwnerCounts> owner_counts(const Database& db, std::string_view owner_id) {
  return db.with_connection([&](sql::Connection& conn) { return counts_on(conn, owner_id); });
}

Result<std::optional<TrovelOwnerRecord>> get_owner(const Database& db, std::string_view owner_id) {
  return db.with_connection([&](sql::Connection& conn) { return get_owner_on(conn, owner_id); });
}

Result<std::vector<TrovelOwnerRecord>> list_owners(const Database& db) {
  return db.with_connection([&](sql::Connection& conn) -> Result<std::vector<TrovelOwnerRecord>> {
    static const std::string sql = select_owners() + " ORDER BY trovel_owners.name ASC";
    auto rows = HX_TRY(conn.query(sql));
    std::vector<TrovelOwnerRecord> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      auto owner = HX_TRY(trovel_owner_model_from_row(row));
      // Two count statements run for each owner, all on the one connection: 10 owners take 21
      // statements, the list included.
      auto counts = HX_TRY(counts_on(conn, owner.id));
      out.push_back(TrovelOwnerRecord{std::move(owner), counts.channel_count, counts.project_count});
    }
    return out;
  });
}

// Merges the input with the stored row, writes the result with a single insert-or-update
// statement, and returns what get_owner_on reads back.
Result<TrovelOwnerRecord> upsert_owner(const Database& db, const TrovelOwnerUpsertInput& input) {
  const std::string id = input.id && !is_blank(*input.id) ? *input.id : uuid_v4();
  // The stored avatar and notes are read and merged under the write lock, so
  // a change the other program commits meanwhile is not written over.
  return db.transaction([&](sql::Connection& conn) -> Result<TrovelOwnerRecord> {
    const std::string now = time::now_rfc3339();
    auto stored_row = HX_TRY(conn.query_one(select_owner_by_id(), {sql::text(id)}));
    std::optional<TrovelOwnerModel> stored;
    if (stored_row) stored = HX_TRY(trovel_owner_model_from_row(*stored_row));

    std::optional<std::string> avatar_url;
    // Tests the outer optional only. A given null therefore lands here and stores no avatar
    // instead of falling through to the stored one.
    if (input.avatar_url) {
      avatar_url = *input.avatar_url;
    } else if (stored) {
      avatar_url = stored->avatar_url;
    }
    std::string notes = input.notes ? *input.notes : stored ? stored->notes : std::string();
    std::string created_at = stored ? stored->created_at : now;

    // created_at is left out of the SET list, so a conflict on id keeps the stored value; a column
    // added to the table must be added here too if updates are to change it.
    static const std::string sql =
        "INSERT INTO trovel_owners (" + repo::column_names(kTrovelOwnerColumns) + ") VALUES (" +
        repo::placeholders(kTrovelOwnerColumns.size()) +
        ") ON CONFLICT (id) DO UPDATE SET name = excluded.name, avatar_url = excluded.avatar_url, "
        "notes = excluded.notes, updated_at = excluded.updated_at";
    TrovelOwnerModel row{.id = id,
                         .name = input.name,
                         .avatar_url = std::move(avatar_url),
                         .notes = std::move(notes),
                         .created_at = std::move(created_at),
                         .updated_at = now};
    HX_TRY(conn.execute(sql, row_values(std::move(row), kTrovelOwnerColumnDescriptors)));

    auto back = HX_TRY(get_owner_on(conn, id));
    if (!back) return fail("Owner upsert failed");
    return std::move(*back);
  });
}

Status delete_owner(const Database& db, std::string_view owner_id) {
  const std::string id(owner_id);
  return db.transaction([&](sql::Connection& conn) -> Status {
    // Counted inside the transaction that deletes, since a count taken earlier could be out of
    // date by the time the rows go.
    auto assigned = HX_TRY(count(conn, "SELECT COUNT(*) AS n FROM local_projects WHERE trovel_owner_id = ?", id));
    if (assigned > 0) return fail("Cannot delete owner while projects are still assigned");
    // Runs whether or not the owner row exists, so channels left under an unknown owner id are
    // removed as well.
    HX_TRY(conn.execute("DELETE FROM trovel_owner_channels WHERE owner_id = ?", {sql::text(id)}));
    HX_TRY(conn.execute("DELETE FROM trovel_owners WHERE id = ?", {sql::text(id)}));
    return ok();
  });
}

Status set_project_owner(const Database& db, std::string_view project_id, std::optional<std::string_view> owner_id) {
  return db.transaction([&](sql::Connection& conn) -> Status {
    // Without an owner id there is nothing to look up, and the update below writes null.
    if (owner_id) {
      auto owner = HX_TRY(
          conn.query_one("SELECT id FROM trovel_owners WHERE id = ? LIMIT 1", {sql::text(std::string(*owner_id))}));
      if (!owner) return fail(ErrorKind::not_found, "Owner not found");
    }
    auto project = HX_TRY(
        conn.query_one("SELECT id FROM local_projects WHERE id = ? LIMIT 1", {sql::text(std::string(project_id))}));
    if (!project) return fail(ErrorKind::not_found, "Project not found");
    // Changes the two columns only; the project's payload_json stays as it was. The new updated_at
    // moves the project to the front of lists sorted by last update.
    HX_TRY(conn.execute("UPDATE local_projects SET trovel_owner_id = ?, updated_at = ? WHERE id = ?",
                        {owner_id ? sql::text(std::string(*owner_id)) : sql::null(), sql::text(time::now_rfc3339()),
                         sql::text(std::string(project_id))}));
    return ok();
  });
}

Result<std::optional<std::string>> get_project_owner(const Database& db, std::string_view project_id) {
  auto row = HX_TRY(db.query_one("SELECT trovel_owner_id FROM local_projects WHERE id = ? LIMIT 1",
                                 {sql::text(std::string(project_id))}));
  if (!row) return std::optional<std::string>{};
  return HX_TRY(row->text("trovel_owner_id"));
}

}  // namespace hx::storage
