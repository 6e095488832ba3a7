/*
 * Gives the page get, set and delete on the credential store held by the application handle. Each
 * handler reads its arguments first and fetches the store second, so a bad argument is reported
 * even when no store exists. A missing store is answered as an error text, never dereferenced.
 */
#include "commands/credential_commands.h"

#include "platform/credential_store.h"

namespace hx::commands {
namespace {

Result<std::shared_ptr<platform::CredentialStore>> store_of(const Call& call) {
  if (!call.app().credentials) return fail("Secret Service is not available: no credential store");
  return call.app().credentials;
}

Reply credential_get(const Call& call) {
  auto key = HX_TRY(call.args().req<std::string>("key"));
  auto store = HX_TRY(store_of(call));
  auto value = HX_TRY(store->read(key));
  // A key without a value is a successful answer of null, which the page can tell apart from a
  // failed read.
  if (!value) return json::Json(nullptr);
  return json::Json(std::move(*value));
}

Reply credential_set(const Call& call) {
  auto key = HX_TRY(call.args().req<std::string>("key"));
  auto value = HX_TRY(call.args().req<std::string>("value"));
  auto store = HX_TRY(store_of(call));
  HX_TRY_STATUS(store->write(key, value));
  return json::Json(nullptr);
}

Reply credential_delete(const Call& call) {
  auto key = HX_TRY(call.args().req<std::string>("key"));
  auto store = HX_TRY(store_of(call));
  HX_TRY_STATUS(store->remove(key));
  return json::Json(nullptr);
}

}  // namespace

void register_credential_commands(CommandTable& table) {
  // D-Bus round trips: never on the web view's thread.
  table.add_blocking("secure_credential_get", credential_get);
  table.add_blocking("secure_credential_set", credential_set);
  table.add_blocking("secure_credential_delete", credential_delete);
}

}  // namespace hx::commands
