#pragma once
// The shell's own host operations ("plugin:<plugin>|<operation>") as GTK
// carries them out. Every call has passed the access authority already.

#include <gtk/gtk.h>

#include "core/json.h"
#include "platform/shell/app.h"

namespace hx::shell::gtk {

// The event a window's page listens to when it handles close requests
// itself, and the window's flag that says it does.
inline constexpr const char* kCloseRequestedEvent = "window://close-requested";
inline constexpr const char* kCloseHandledKey = "halvex-close-handled";

struct HostCall {
  std::string plugin;
  std::string operation;
  json::Json args;
  GtkWindow* window = nullptr;
  App* app = nullptr;
  std::vector<const Scope*> scopes;  // of the grants that let the call through
  std::shared_ptr<InvokeResponder> responder;
};

// Answers the call through its responder (possibly later, for dialogs).
void run_host_operation(HostCall call);

}  // namespace hx::shell::gtk
