/*
 * Exposes the stored projects and records, and a short database description, to the page. The
 * handlers share one pattern: read the arguments, fetch the database from the call, run one
 * storage function and turn its result into an answer. The first failing step ends the handler
 * with its error, so storage is not touched until every argument has been read. Deletions answer
 * null.
 */
#include "commands/local_db/local_db_commands.h"

#include <string>
#include <utility>

#include "core/utf8.h"
#include "storage/database.h"
#include "storage/repository/project_repository.h"
#include "storage/repository/record_repository.h"

namespace hx::commands {
namespace {

using json::Json;

Reply local_project_put(const Call& call) {
  auto owner_id = HX_TRY(call.args().req<std::string>("ownerId"));
  auto project = HX_TRY(call.args().req<Json>("project"));
  auto db = HX_TRY(call.db());
  // Answers what the storage function returns for the stored project, not the argument as it was
  // sent.
  return Json(HX_TRY(storage::put_project(*db, owner_id, std::move(project))));
}

Reply local_project_get(const Call& call) {
  auto id = HX_TRY(call.args().req<std::string>("id"));
  auto owner_id = HX_TRY(call.args().req<std::string>("ownerId"));
  auto db = HX_TRY(call.db());
  auto project = HX_TRY(storage::get_project(*db, id, owner_id));
  // No project is a success answered with null; errors have already left through the line above.
  return project ? Json(std::move(*project)) : Json(nullptr);
}

Reply local_project_list(const Call& call) {
  // The argument goes through storage's own reader, so the query's fields and their checks are
  // defined there and a bad query fails before the database is fetched.
  auto query = HX_TRY(call.args().with("query", storage::read_local_project_list_query));
  auto db = HX_TRY(call.db());
  return storage::local_project_list_page_to_json(HX_TRY(storage::list_projects_page(*db, query)));
}

Reply local_project_delete(const Call& call) {
  auto id = HX_TRY(call.args().req<std::string>("id"));
  auto owner_id = HX_TRY(call.args().req<std::string>("ownerId"));
  auto db = HX_TRY(call.db());
  HX_TRY_STATUS(storage::delete_project(*db, id, owner_id));
  return Answer{};
}

Reply local_record_get(const Call& call) {
  auto ns = HX_TRY(call.args().req<std::string>("namespace"));
  auto key = HX_TRY(call.args().req<std::string>("key"));
  auto db = HX_TRY(call.db());
  auto payload = HX_TRY(storage::get_record(*db, ns, key));
  // An empty result becomes null, the same answer that a payload of JSON null would give.
  return payload ? Json(std::move(*payload)) : Json(nullptr);
}

Reply local_record_put(const Call& call) {
  auto ns = HX_TRY(call.args().req<std::string>("namespace"));
  auto key = HX_TRY(call.args().req<std::string>("key"));
  auto project_id = HX_TRY(call.args().opt<std::string>("projectId"));
  auto payload = HX_TRY(call.args().req<Json>("payload"));
  auto db = HX_TRY(call.db());
  std::optional<std::string_view> project;
  // The view borrows the characters of `project_id`, which must therefore stay alive and unchanged
  // until the storage call returns. Without the argument `project` stays empty, which is different
  // from an empty string.
  if (project_id) project = *project_id;
  return Json(HX_TRY(storage::put_record(*db, ns, key, project, std::move(payload))));
}

// Stores the payload only while the record still holds `expected` (null: no
// record), in one transaction; answers {written, current}, `current` being
// what the record holds afterwards (null when there is none), so a refused
// writer can apply its change to that and try again.
Reply local_record_put_if_unchanged(const Call& call) {
  auto ns = HX_TRY(call.args().req<std::string>("namespace"));
  auto key = HX_TRY(call.args().req<std::string>("key"));
  auto project_id = HX_TRY(call.args().opt<std::string>("projectId"));
  auto expected = HX_TRY(call.args().req<Json>("expected"));
  auto payload = HX_TRY(call.args().req<Json>("payload"));
  auto db = HX_TRY(call.db());
  std::optional<std::string_view> project;
  if (project_id) project = *project_id;
  // `payload` is moved because it is not needed again; the answer is built from `swap` alone.
  auto swap = HX_TRY(storage::put_record_if_unchanged(*db, ns, key, project, expected, std::move(payload)));
  Json answer = Json::object();
  answer["written"] = swap.written;
  // If the caller expected {"n":1} but the record holds {"n":2}, the answer is
  // {"current":{"n":2},"written":false}. The keys come out in ascending order because this is a
  // free-form value.
  answer["current"] = swap.current ? std::move(*swap.current) : Json(nullptr);
  return answer;
}

Reply local_record_delete(const Call& call) {
  auto ns = HX_TRY(call.args().req<std::string>("namespace"));
  auto key = HX_TRY(call.args().req<std::string>("key"));
  auto db = HX_TRY(call.db());
  HX_TRY_STATUS(storage::delete_record(*db, ns, key));
  return Answer{};
}

Reply local_database_info(const Call& call) {
  auto db = HX_TRY(call.db());
  auto row = HX_TRY(db->query_one("SELECT sqlite_version()"));
  // Tested before column 0 is read, since `at(0)` needs a row with at least one column.
  if (!row || row->size() == 0) return fail("sqlite_version() returned no rows");
  // `get_if` gives null for any other storage class, so an unexpected type becomes a readable
  // error instead of an exception.
  const auto* version = std::get_if<std::string>(&row->at(0));
  if (!version) {
    return fail(std::string("Query Error: column 0 (sqlite_version()) holds ") +
                storage::sql::storage_class(row->at(0)) + ", expected TEXT");
  }
  // An ordered record, so `path` is written before `sqliteVersion` as assigned here.
  json::Ordered info = json::Ordered::object();
  // A native path is bytes that need not be valid UTF-8, while JSON text must be; the conversion
  // can therefore differ from the real path and is meant for display.
  info["path"] = utf8::lossy(db->path().native());
  info["sqliteVersion"] = *version;
  return info;
}

}  // namespace

// All of them are blocking commands, as each reaches the database. The whole handler runs on the
// pool, argument reading included, so even an argument error is answered from there.
void register_local_db_commands(CommandTable& table) {
  table.add_blocking("local_project_put", local_project_put);
  table.add_blocking("local_project_get", local_project_get);
  table.add_blocking("local_project_list", local_project_list);
  table.add_blocking("local_project_delete", local_project_delete);
  table.add_blocking("local_record_get", local_record_get);
  table.add_blocking("local_record_put", local_record_put);
  table.add_blocking("local_record_put_if_unchanged", local_record_put_if_unchanged);
  table.add_blocking("local_record_delete", local_record_delete);
  table.add_blocking("local_database_info", local_database_info);
}

}  // namespace hx::commands
