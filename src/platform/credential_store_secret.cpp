/*
 * Keeps credentials in the desktop keyring through libsecret's blocking password calls. Reading,
 * writing and removing each check the key first, then address the item by the same schema and
 * "key" attribute, which is how they meet at one item. A GError from libsecret is held by an
 * ErrorBox and returned as the text of a failed result.
 */
#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace hx::platform {

namespace {

// Keys are short names chosen by the program: 1 to 128 of [A-Za-z0-9._-].
// Anything else fails with "Invalid credential key: <key>".
Status check_credential_key(std::string_view key) {
  // Counts bytes: 128 pass, 129 fail, and an empty key fails although the loop below never runs
  // for it.
  bool good = !key.empty() && key.size() <= 128;
  for (char c : key) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                   c == '-';
    if (!allowed) good = false;
  }
  if (!good) return fail("Invalid credential key: " + std::string(key));
  return ok();
}

// Items carry the application id and the key as attributes, so our secrets
// never mix with other programs' items of the same keyring.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    // Zeroed first, so the attribute after "key" has a null name, which ends the list for
    // libsecret.
    SecretSchema schema{};
    schema.name = "com.halvex.app.Credential";
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
  }();
  return &s;
}

// Owns a GError and turns it into our text.
struct ErrorBox {
  // Must be null when its address goes to libsecret; the destructor then frees it on every return
  // path.
  GError* error = nullptr;
  ~ErrorBox() {
    if (error) g_error_free(error);
  }
  std::string text() const {
    std::string message = error && error->message ? error->message : "unknown error";
    // Errors of these domains mean the service could not be reached or started; others get the
    // second prefix.
    bool unavailable = error &&
                       (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR);
    return (unavailable ? "Secret Service is not available: " : "Secret Service error: ") + message;
  }
};

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& key) override {
    HX_TRY_STATUS(check_credential_key(key));
    ErrorBox err;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &err.error, "key", key.c_str(), nullptr);
    if (err.error) return fail(err.text());
    // Null without an error means that no item matches.
    if (!value) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
  }

  Status write(const std::string& key, const std::string& value) override {
    HX_TRY_STATUS(check_credential_key(key));
    if (value.size() > kMaxCredentialBytes) return fail("Credential value is too large");
    // The value is passed as a C string, so "ab", NUL, "cd" would be stored as "ab".
    if (value.find('\0') != std::string::npos) return fail("Credential value must not contain NUL");
    ErrorBox err;
    std::string label = "Halvex: " + key;
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &err.error, "key", key.c_str(), nullptr);
    if (err.error) return fail(err.text());
    if (!stored) return fail("Secret Service error: the value was not stored");
    return ok();
  }

  // The call's own result only says whether an item was removed; ignoring it makes removing an
  // absent key succeed.
  Status remove(const std::string& key) override {
    HX_TRY_STATUS(check_credential_key(key));
    ErrorBox err;
    (void)secret_password_clear_sync(schema(), nullptr, &err.error, "key", key.c_str(), nullptr);
    if (err.error) return fail(err.text());
    return ok();
  }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace hx::platform
