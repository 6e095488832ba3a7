/*
 * Answers the page's calls on stored export rows and the publish records tied to them. Reading
 * commands turn repository rows into ordered JSON. Changing commands write first and call announce
 * only after storage has succeeded, so listeners are not told of a change that failed; the purge
 * is the exception and announces nothing here. Deleting is the longest path: it looks up the row,
 * removes the file, then the publishes, then the row, and announces last.
 */
#include "commands/trovel/export_commands.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/export_purge.h"
#include "storage/repository/export_map_repository.h"
#include "storage/repository/export_publish_repository.h"
#include "storage/repository/export_repository.h"
#include "storage/repository/export_upsert_input.h"
#include "trovel/data/files.h"
#include "trovel/data/folders.h"
#include "trovel/export_purge/project_folder_probe.h"
#include "trovel/exports_notify/exports_changed.h"

namespace hx::commands {
namespace {

using json::Ordered;

// Shared by get and delete, so an unknown id gives the same kind and text from both: the id "e1"
// yields "Export not found: e1".
Error not_found(const std::string& export_id) { return Error(ErrorKind::not_found, "Export not found: " + export_id); }

// Announces a stored change; a failure to deliver is not the command's.
void announce(const Call& call, std::optional<std::string> project_id, std::string export_id, std::string reason) {
  // The braces fill the event by position, so the order project id, export id, reason has to match
  // its fields. The project id may be empty, as it is for a publish.
  trovel::emit_exports_changed(call.app().events, {std::move(project_id), std::move(export_id), std::move(reason)});
}

// The list starts as an array, so a project without rows answers [] and not null.
Reply trovel_exports_list(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto db = HX_TRY(call.db());
  const auto rows = HX_TRY(storage::list_project_exports(*db, project_id));
  Ordered list = Ordered::array();
  for (const auto& row : rows) list.push_back(storage::to_json(row));
  return Answer(std::move(list));
}

Reply trovel_exports_list_all(const Call& call) {
  auto project_id = HX_TRY(call.args().opt<std::string>("projectId"));
  auto db = HX_TRY(call.db());
  // The view borrows the text of `project_id`, which must outlive the call below. Without the
  // argument it stays empty and no project is named to build_export_map.
  std::optional<std::string_view> project;
  if (project_id) project = *project_id;
  const auto items = HX_TRY(storage::build_export_map(*db, project));
  Ordered list = Ordered::array();
  for (const auto& item : items) list.push_back(storage::export_list_item_to_json(item));
  return Answer(std::move(list));
}

Reply trovel_export_get(const Call& call) {
  auto export_id = HX_TRY(call.args().req<std::string>("exportId"));
  auto db = HX_TRY(call.db());
  auto row = HX_TRY(storage::find_export(*db, export_id));
  // Two outcomes are kept apart: a failed query has already left through HX_TRY, while an empty
  // row means the query worked and found nothing.
  if (!row) return fail(not_found(export_id));
  return Answer(storage::to_json(*row));
}

Reply trovel_export_upsert(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto input = HX_TRY(call.args().with("export", storage::read_export_upsert_input));
  auto db = HX_TRY(call.db());
  // Copied before `input` is moved into the upsert, because the announcement still needs the id
  // afterwards.
  std::string export_id = input.id;
  auto row = HX_TRY(storage::upsert_export(*db, project_id, std::move(input)));
  announce(call, project_id, std::move(export_id), "upsert");
  return Answer(storage::to_json(row));
}

Reply trovel_export_delete(const Call& call) {
  auto export_id = HX_TRY(call.args().req<std::string>("exportId"));
  auto db = HX_TRY(call.db());
  // The request carries only the export id; the row supplies the project id and file name that
  // locate the file.
  auto row = HX_TRY(storage::find_export(*db, export_id));
  if (!row) return fail(not_found(export_id));

  // The file first: when it cannot be removed, the rows stay.
  (void)HX_TRY(trovel::export_file_path(row->project_id, row->file_name));
  HX_TRY_STATUS(trovel::remove_export_file(row->project_id, row->file_name));

  // The repository deletes take a list of ids, so the single id is wrapped in one. Publishes go
  // before their export, the same order as when a whole project is removed.
  const std::vector<std::string> ids = {export_id};
  HX_TRY(storage::delete_export_publishes(*db, ids));
  HX_TRY(storage::delete_export(*db, ids));
  // The row was read before the deletes, so its project id is still at hand for the event.
  announce(call, row->project_id, export_id, "delete");
  return Answer{};
}

Reply trovel_exports_purge_missing(const Call& call) {
  auto project_id = HX_TRY(call.args().opt<std::string>("projectId"));
  auto db = HX_TRY(call.db());
  std::optional<std::string_view> project;
  if (project_id) project = *project_id;
  trovel::ProjectFolderProbe probe;
  // Only this first pass receives the project. The second takes no project, so projectId does not
  // narrow it, and the answer reports the two results under separate keys.
  const auto missing = HX_TRY(storage::purge_missing_exports(*db, probe, project));
  const auto orphaned = HX_TRY(storage::purge_orphaned_exports(*db));
  Ordered answer = Ordered::object();
  answer["removedMissingOnDisk"] = missing;
  answer["removedOrphanedProjects"] = orphaned;
  return Answer(std::move(answer));
}

Reply trovel_export_patch_social(const Call& call) {
  auto export_id = HX_TRY(call.args().req<std::string>("exportId"));
  auto patch = HX_TRY(call.args().with("patch", storage::read_export_social_patch));
  auto mode = HX_TRY(call.args().with("mode", storage::read_export_social_patch_mode));
  auto db = HX_TRY(call.db());
  // The returned row feeds both the event and the answer. The request has no project id of its
  // own, so the event takes it from here.
  auto row = HX_TRY(storage::patch_export_social(*db, export_id, patch, mode));
  announce(call, row.project_id, row.id, "patch_social");
  return Answer(storage::to_json(row));
}

Reply trovel_export_publish_upsert(const Call& call) {
  auto input = HX_TRY(call.args().with("publish", storage::read_export_publish_upsert_input));
  auto db = HX_TRY(call.db());
  std::string export_id = input.export_id;
  auto row = HX_TRY(storage::upsert_export_publish(*db, input));
  // No project id is read in this handler, so the event names the export alone and a listener must
  // cope with the empty project.
  announce(call, std::nullopt, std::move(export_id), "publish");
  return Answer(storage::export_publish_to_json(row));
}

// The export itself is not looked up, so this handler never answers "Export not found"; when the
// repository returns no rows the answer is [].
Reply trovel_export_publishes_list(const Call& call) {
  auto export_id = HX_TRY(call.args().req<std::string>("exportId"));
  auto db = HX_TRY(call.db());
  const auto rows = HX_TRY(storage::list_export_publishes(*db, export_id));
  Ordered list = Ordered::array();
  for (const auto& row : rows) list.push_back(storage::export_publish_to_json(row));
  return Answer(std::move(list));
}

}  // namespace

// Every command here uses the database, and the delete and purge reach the disk as well, so all
// are registered as blocking.
void register_trovel_export_commands(CommandTable& table) {
  table.add_blocking("trovel_exports_list", trovel_exports_list);
  table.add_blocking("trovel_exports_list_all", trovel_exports_list_all);
  table.add_blocking("trovel_export_get", trovel_export_get);
  table.add_blocking("trovel_export_upsert", trovel_export_upsert);
  table.add_blocking("trovel_export_delete", trovel_export_delete);
  table.add_blocking("trovel_exports_purge_missing", trovel_exports_purge_missing);
  table.add_blocking("trovel_export_patch_social", trovel_export_patch_social);
  table.add_blocking("trovel_export_publish_upsert", trovel_export_publish_upsert);
  table.add_blocking("trovel_export_publishes_list", trovel_export_publishes_list);
}

}  // namespace hx::commands
