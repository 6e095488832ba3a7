#pragma once
// Keyed JSON documents in local_records: read one payload by namespace and
// key, store one (insert or replace), or delete one. Statements run on the calling
// thread, each on a pooled connection, or on the sql::Connection given (so a
// caller can run them inside its own transaction).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/database.h"

namespace hx::storage {

// The payload stored under (namespace, key), or none when there is no such
// record. A stored JSON null is a present null value.
Result<std::optional<json::Json>> get_record(const Database& db, std::string_view namespace_, std::string_view key);
Result<std::optional<json::Json>> get_record(sql::Connection& conn, std::string_view namespace_, std::string_view key);

// The payload's JSON text as stored, for readers that read it their own way.
Result<std::optional<std::string>> get_record_text(sql::Connection& conn, std::string_view namespace_,
                                                   std::string_view key);
// The record's stored text handed to `use` without a copy (valid only during
// the call); false, without a call, when there is no such record.
Result<bool> with_record_text(sql::Connection& conn, std::string_view namespace_, std::string_view key,
                              const std::function<Status(std::string_view)>& use);

// Deletes the record under (namespace, key), if there is one.
Status delete_record(const Database& db, std::string_view namespace_, std::string_view key);

// Stores the payload as compact JSON (object members in ascending key order)
// under (namespace, key), replacing the project link, payload and time of an
// existing record; an absent project id is written NULL. Returns the payload.
Result<json::Json> put_record(const Database& db, std::string_view namespace_, std::string_view key,
                              std::optional<std::string_view> project_id, json::Json payload);

// The same store on `conn`, with the payload already written as JSON text
// (kept as given, so a fixed record keeps its member order).
Status put_record(sql::Connection& conn, std::string_view namespace_, std::string_view key,
                  std::optional<std::string_view> project_id, std::string payload_json);

// What a conditional store found: whether it wrote, and the payload stored
// under the key afterwards (none when there is no record).
struct RecordSwap {
  bool written = false;
  std::optional<json::Json> current;
};

// Stores `payload` as put_record does, but only while the stored payload is
// still `expected` (JSON equality; a JSON null expects no record or a stored
// null). The read and the write run in one BEGIN IMMEDIATE transaction, so no
// other writer can come between them: a writer that read the record, worked
// on it and writes it back this way never drops a change another program
// committed meanwhile; it is told the current payload instead.
Result<RecordSwap> put_record_if_unchanged(const Database& db, std::string_view namespace_, std::string_view key,
                                           std::optional<std::string_view> project_id, const json::Json& expected,
                                           json::Json payload);

}  // namespace hx::storage
