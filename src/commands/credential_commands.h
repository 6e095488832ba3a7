#pragma once
// The page's protected values (the sign-in refresh token, cloud speech API
// keys): `secure_credential_get` {key} answers the value or null,
// `secure_credential_set` {key, value} and `secure_credential_delete` {key}
// answer null. The values live only in the user's credential store; they are
// never logged or written to a file by us.

#include "commands/table.h"

namespace hx::commands {

void register_credential_commands(CommandTable& table);

}  // namespace hx::commands
