/*
 * Reads, writes and deletes JSON payloads keyed by namespace and record key, with two ways to
 * read: read_payload goes through the row model and yields a JSON value, while with_record_text
 * hands over the stored text unparsed. Both stores that take a Database serialize the payload and
 * end in the put_record that takes a connection, so one upsert statement defines how a record is
 * written. The conditional store puts that read and that write on the connection of a single
 * transaction.
 */
#include "storage/repository/record_repository.h"

#include <string>
#include <utility>

#include "core/time.h"
#include "storage/models/local_project.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

// `Source` is the Database (a pooled connection per statement) or one
// sql::Connection.
template <class Source>
Result<std::optional<json::Json>> read_payload(Source& db, std::string_view namespace_, std::string_view key) {
  // Built on the first call and reused after that; the Database and the Connection instantiation
  // each hold their own copy.
  static const std::string sql = "SELECT " + repo::select_list(kLocalRecordsTable, kLocalRecordColumns) +
                                 " FROM local_records WHERE local_records.namespace = ? AND "
                                 "local_records.record_key = ? LIMIT 1";
  auto row = HX_TRY(db.query_one(sql, {sql::text(std::string(namespace_)), sql::text(std::string(key))}));
  // An empty optional means no row, while a stored JSON null comes back below as an optional that
  // holds a null value. put_record_if_unchanged depends on that difference.
  if (!row) return std::optional<json::Json>{};
  auto record = HX_TRY(local_record_model_from_row(*row));
  return std::optional<json::Json>(std::move(record.payload_json));
}

}  // namespace

Result<std::optional<json::Json>> get_record(const Database& db, std::string_view namespace_, std::string_view key) {
  return read_payload(db, namespace_, key);
}

Result<std::optional<json::Json>> get_record(sql::Connection& conn, std::string_view namespace_, std::string_view key) {
  return read_payload(conn, namespace_, key);
}

Result<bool> with_record_text(sql::Connection& conn, std::string_view namespace_, std::string_view key,
                              const std::function<Status(std::string_view)>& use) {
  const sql::Value params[] = {sql::text(std::string(namespace_)), sql::text(std::string(key))};
  return conn.query_one_text("SELECT payload_json FROM local_records WHERE namespace = ? AND record_key = ? LIMIT 1",
                             params, use);
}

Result<std::optional<std::string>> get_record_text(sql::Connection& conn, std::string_view namespace_,
                                                   std::string_view key) {
  std::optional<std::string> text;
  // The view dies with the callback, so the text is copied out here. The returned flag can be
  // ignored: without a record the callback never runs and `text` stays empty.
  HX_TRY(with_record_text(conn, namespace_, key, [&](std::string_view stored) -> Status {
    text.emplace(stored);
    return ok();
  }));
  return text;
}

Status delete_record(const Database& db, std::string_view namespace_, std::string_view key) {
  HX_TRY(db.execute("DELETE FROM local_records WHERE namespace = ? AND record_key = ?",
                    {sql::text(std::string(namespace_)), sql::text(std::string(key))}));
  return ok();
}

// An upsert, so it needs a unique key over (namespace, record_key) for ON CONFLICT to match.
// `excluded` is the row that failed to insert; its project link replaces the old one even when it
// is NULL, and updated_at moves even if the payload is the same.
Status put_record(sql::Connection& conn, std::string_view namespace_, std::string_view key,
                  std::optional<std::string_view> project_id, std::string payload_json) {
  HX_TRY(conn.execute(
      "INSERT INTO local_records (namespace, record_key, project_id, payload_json, updated_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (namespace, record_key) DO UPDATE SET "
      "project_id = excluded.project_id, payload_json = excluded.payload_json, updated_at = excluded.updated_at",
      {sql::text(std::string(namespace_)), sql::text(std::string(key)),
       project_id ? sql::text(std::string(*project_id)) : sql::null(), sql::text(std::move(payload_json)),
       sql::text(time::now_rfc3339())}));
  return ok();
}

Result<json::Json> put_record(const Database& db, std::string_view namespace_, std::string_view key,
                              std::optional<std::string_view> project_id, json::Json payload) {
  HX_TRY_STATUS(db.with_connection(
      [&](sql::Connection& conn) { return put_record(conn, namespace_, key, project_id, json::dump(payload)); }));
  return payload;
}

Result<RecordSwap> put_record_if_unchanged(const Database& db, std::string_view namespace_, std::string_view key,
                                           std::optional<std::string_view> project_id, const json::Json& expected,
                                           json::Json payload) {
  return db.transaction([&](sql::Connection& conn) -> Result<RecordSwap> {
    auto stored = HX_TRY(read_payload(conn, namespace_, key));
    // With no row, only a null `expected` passes. With a row the values are compared, so a stored
    // null matches null, but a stored {"a":1} against null does not.
    const bool unchanged = stored ? *stored == expected : expected.is_null();
    // A mismatch is an ordinary result, not an error; the caller gets the payload that is there
    // now and can merge and try again.
    if (!unchanged) return RecordSwap{false, std::move(stored)};
    // Has to run on `conn`: going through `db` would leave this transaction. The payload is
    // serialized here before the next line moves it away.
    HX_TRY_STATUS(put_record(conn, namespace_, key, project_id, json::dump(payload)));
    return RecordSwap{true, std::move(payload)};
  });
}

}  // namespace hx::storage
