#pragma once
// The user's protected credential store: one secret value per key, kept by
// the desktop's keyring and never written anywhere in plain text by us. The
// desktop program uses the Secret Service (`secret_service_store`); tests of
// callers use an in-memory stand-in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hx::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored value, or nothing when the key holds none.
  virtual Result<std::optional<std::string>> read(const std::string& key) = 0;
  // Stores or replaces the value.
  virtual Status write(const std::string& key, const std::string& value) = 0;
  // Removes the value; removing an absent one succeeds.
  virtual Status remove(const std::string& key) = 0;
};

// Values are at most this many bytes ("Credential value is too large").
inline constexpr std::size_t kMaxCredentialBytes = 16 * 1024;

// The Secret Service of the user's session (GNOME Keyring, KWallet, …)
// through libsecret. Every call blocks on D-Bus: run it off the main thread.
// Without a running service each call fails with a text that starts with
// "Secret Service is not available: ".
std::shared_ptr<CredentialStore> secret_service_store();

}  // namespace hx::platform
