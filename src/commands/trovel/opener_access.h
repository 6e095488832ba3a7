#pragma once
// The application's opener for the folder and export commands.

#include "commands/context.h"
#include "core/result.h"
#include "platform/opener.h"

namespace hx::commands {

inline Result<platform::Opener*> app_opener(const AppHandle& app) {
  if (!app.opener) return fail("The system opener is not available.");
  return app.opener.get();
}

}  // namespace hx::commands
