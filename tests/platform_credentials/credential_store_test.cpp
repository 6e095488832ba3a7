/*
 * Exercises the credential store directly and through the `secure_credential_*` commands. The two
 * suites need opposite surroundings: the `SecretService` tests need a reachable, writable Secret
 * Service on the session bus, and the `NoService` test needs none, so they cannot all pass in one
 * environment. The service keeps its items outside the test process, so the tests share whatever
 * is stored there, and keys used by one are visible to the next.
 */
#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/table.h"
#include "platform/credential_store.h"
#include "support/routed_call.h"

namespace hx {
namespace {

using platform::CredentialStore;

// Builds the invocation a command would arrive as and blocks until the routed command has replied,
// so the tests can read results in sequence.
commands::Reply call(const commands::Router& router, const std::string& name, json::Json args) {
  commands::Invocation inv;
  inv.command = name;
  inv.body = std::move(args);
  return test::route_and_wait(router, std::move(inv));
}

std::unique_ptr<commands::Router> router_with(std::shared_ptr<CredentialStore> store) {
  auto router = std::make_unique<commands::Router>(commands::command_table());
  // Only the credential store is supplied in the app handle; the other two members are null. A
  // router made here is therefore fit for credential commands alone.
  router->set_app(commands::AppHandle{nullptr, nullptr, std::move(store)});
  return router;
}

TEST(SecretService, StoresReplacesReadsAndRemoves) {
  auto store = platform::secret_service_store();
  // Clears what an earlier run or test may have left under this key. Removal succeeds whether or
  // not the key exists.
  ASSERT_TRUE(store->remove("refresh-token"));
  auto none = store->read("refresh-token");
  ASSERT_TRUE(none) << none.error().text;
  // The result has two layers: the outer one says whether the service answered, the inner one
  // whether a value exists. An absent key is a success without a value.
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store->write("refresh-token", "first"));
  // A second write to the same key replaces the value instead of adding an item. The accented
  // letter checks that non-ASCII text survives the trip.
  ASSERT_TRUE(store->write("refresh-token", "sécond value"));
  ASSERT_TRUE(store->write("speech.api-key", "sk-other"));
  EXPECT_EQ(store->read("refresh-token").value(), std::optional<std::string>("sécond value"));
  // A second key stands beside the first, and is read again after the removal below to show that
  // removing one leaves the other.
  EXPECT_EQ(store->read("speech.api-key").value(), std::optional<std::string>("sk-other"));

  ASSERT_TRUE(store->remove("refresh-token"));
  EXPECT_FALSE(store->read("refresh-token").value());
  EXPECT_TRUE(store->remove("refresh-token"));  // absent: still fine
  EXPECT_EQ(store->read("speech.api-key").value(), std::optional<std::string>("sk-other"));
}

TEST(SecretService, CommandsRoundTripThroughTheRouter) {
  auto router = router_with(platform::secret_service_store());
  auto set = call(*router, "secure_credential_set", {{"key", "refresh-token"}, {"value", "tok-123"}});
  ASSERT_TRUE(set) << set.error().text;
  auto got = call(*router, "secure_credential_get", {{"key", "refresh-token"}});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->json(), json::Json("tok-123"));
  ASSERT_TRUE(call(*router, "secure_credential_delete", {{"key", "refresh-token"}}));
  // Through the command, an absent credential is a successful JSON null and not an error.
  EXPECT_EQ(call(*router, "secure_credential_get", {{"key", "refresh-token"}})->json(), json::Json(nullptr));
}

TEST(SecretService, RefusesBadKeysAndValues) {
  auto store = platform::secret_service_store();
  // Covers an empty key, a space, a path-like key, one of 129 characters and one that ends in a
  // newline. The last matters because a pattern's end anchor can accept a trailing newline.
  for (const std::string& key : std::vector<std::string>{"", "a b", "../x", std::string(129, 'k'), "key\n"}) {
    auto r = store->write(key, "v");
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text, "Invalid credential key: " + key);
  }
  // The limit is inclusive: one byte more than `kMaxCredentialBytes` is refused, while exactly
  // that many are stored by the next call.
  EXPECT_EQ(store->write("k", std::string(platform::kMaxCredentialBytes + 1, 'x')).error().text,
            "Credential value is too large");
  EXPECT_TRUE(store->write("k", std::string(platform::kMaxCredentialBytes, 'x')));
}

TEST(NoService, EveryCallSaysTheServiceIsUnavailable) {
  // Obtaining the store works even without the service; the failure shows in the first call made
  // on it.
  auto store = platform::secret_service_store();
  auto read = store->read("refresh-token");
  ASSERT_FALSE(read);
  // Just the prefix is compared, since the rest carries a reason that depends on the system.
  EXPECT_TRUE(read.error().text.starts_with("Secret Service is not available: ")) << read.error().text;
  auto write = store->write("refresh-token", "v");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().text.starts_with("Secret Service is not available: ")) << write.error().text;

  auto router = router_with(platform::secret_service_store());
  auto answer = call(*router, "secure_credential_set", {{"key", "refresh-token"}, {"value", "v"}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text.starts_with("Secret Service is not available: "));
  // The "value" argument is left out, so the command has to fail. No text is compared, so this
  // check does not say which error came first.
  auto missing = call(*router, "secure_credential_set", {{"key", "refresh-token"}});
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace hx
