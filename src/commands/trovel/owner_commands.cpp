/*
 * Carries the page's calls about owners, their channels and the link between a project and its
 * owner to the storage repositories. Handlers with arguments read them before taking the database,
 * so a malformed call ends without reaching storage. Lists are answered as ordered arrays, upserts
 * with the row storage returns, and deletes and the owner assignment with an empty answer. No
 * handler here sends an event, so a page learns of a change from the reply alone.
 */
#include "commands/trovel/owner_commands.h"

#include <string>
#include <utility>

#include "storage/database.h"
#include "storage/repository/export_map_repository.h"
#include "storage/repository/owner_channel_repository.h"
#include "storage/repository/owner_repository.h"
#include "storage/repository/project_repository.h"

namespace hx::commands {
namespace {

using json::Json;
using json::Ordered;

// The array is created before the loop, so an empty table answers [].
Reply trovel_owners_list(const Call& call) {
  auto db = HX_TRY(call.db());
  auto owners = HX_TRY(storage::list_owners(*db));
  Ordered out = Ordered::array();
  for (const auto& owner : owners) out.push_back(storage::owner_to_json(owner));
  return out;
}

Reply trovel_owner_get(const Call& call) {
  auto owner_id = HX_TRY(call.args().req<std::string>("ownerId"));
  auto db = HX_TRY(call.db());
  auto owner = HX_TRY(storage::get_owner(*db, owner_id));
  // Reached only when the query worked but found no row; a database error has already left through
  // HX_TRY with its own text.
  if (!owner) return fail(ErrorKind::not_found, "Owner not found: " + owner_id);
  return storage::owner_to_json(*owner);
}

Reply trovel_owner_upsert(const Call& call) {
  auto input = HX_TRY(call.args().with("owner", storage::read_owner_upsert_input));
  auto db = HX_TRY(call.db());
  // The answer is built from the row the upsert returns, not from the input, so the page sees what
  // storage reports.
  return storage::owner_to_json(HX_TRY(storage::upsert_owner(*db, input)));
}

Reply trovel_owner_delete(const Call& call) {
  auto owner_id = HX_TRY(call.args().req<std::string>("ownerId"));
  auto db = HX_TRY(call.db());
  // The owner is not looked up first, so what an unknown id leads to is decided by delete_owner.
  HX_TRY_STATUS(storage::delete_owner(*db, owner_id));
  return Answer{};
}

// Does not test that the owner exists: when the repository returns no channels the answer is [],
// where trovel_owner_get would report the missing owner.
Reply trovel_owner_channels_list(const Call& call) {
  auto owner_id = HX_TRY(call.args().req<std::string>("ownerId"));
  auto db = HX_TRY(call.db());
  auto channels = HX_TRY(storage::list_owner_channels(*db, owner_id));
  Ordered out = Ordered::array();
  for (const auto& channel : channels) out.push_back(storage::owner_channel_to_json(channel));
  return out;
}

Reply trovel_owner_channel_upsert(const Call& call) {
  // The reader parses the object under "channel" as a whole, so a bad field ends the call before
  // the database is taken.
  auto input = HX_TRY(call.args().with("channel", storage::read_owner_channel_upsert_input));
  auto db = HX_TRY(call.db());
  return storage::owner_channel_to_json(HX_TRY(storage::upsert_owner_channel(*db, input)));
}

Reply trovel_owner_channel_delete(const Call& call) {
  auto channel_id = HX_TRY(call.args().req<std::string>("channelId"));
  auto db = HX_TRY(call.db());
  // The channel id alone selects the row; the request does not name the owner.
  HX_TRY_STATUS(storage::delete_owner_channel(*db, channel_id));
  return Answer{};
}

Reply trovel_project_set_owner(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto owner_id = HX_TRY(call.args().opt<std::string>("ownerId"));
  auto db = HX_TRY(call.db());
  // Stays empty when no ownerId was sent, and storage then receives no owner for the project.
  // Otherwise it borrows the text of `owner_id`, which must live until the call below returns.
  std::optional<std::string_view> owner;
  if (owner_id) owner = *owner_id;
  HX_TRY_STATUS(storage::set_project_owner(*db, project_id, owner));
  return Answer{};
}

Reply trovel_project_get_owner(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto db = HX_TRY(call.db());
  auto owner = HX_TRY(storage::get_project_owner(*db, project_id));
  // A project without an owner answers null, not an error. Both branches are spelled as Json
  // because the conditional needs one common type.
  return owner ? Json(std::move(*owner)) : Json(nullptr);
}

// The reverse of trovel_project_get_owner: it starts from the owner and answers project summaries,
// one array entry for each project returned.
Reply trovel_owner_projects_list(const Call& call) {
  auto owner_id = HX_TRY(call.args().req<std::string>("ownerId"));
  auto db = HX_TRY(call.db());
  auto projects = HX_TRY(storage::list_owner_projects(*db, owner_id));
  Ordered out = Ordered::array();
  for (const auto& project : projects) out.push_back(storage::project_summary_to_json(project));
  return out;
}

}  // namespace

// Every command here goes to the database, so all are registered as blocking. The strings are the
// names the page calls, so renaming one breaks its callers.
void register_trovel_owner_commands(CommandTable& table) {
  table.add_blocking("trovel_owners_list", trovel_owners_list);
  table.add_blocking("trovel_owner_get", trovel_owner_get);
  table.add_blocking("trovel_owner_upsert", trovel_owner_upsert);
  table.add_blocking("trovel_owner_delete", trovel_owner_delete);
  table.add_blocking("trovel_owner_channels_list", trovel_owner_channels_list);
  table.add_blocking("trovel_owner_channel_upsert", trovel_owner_channel_upsert);
  table.add_blocking("trovel_owner_channel_delete", trovel_owner_channel_delete);
  table.add_blocking("trovel_project_set_owner", trovel_project_set_owner);
  table.add_blocking("trovel_project_get_owner", trovel_project_get_owner);
  table.add_blocking("trovel_owner_projects_list", trovel_owner_projects_list);
}

}  // namespace hx::commands
