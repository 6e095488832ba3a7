#pragma once
// What a command handler may name besides its payload keys: the application
// handle and the managed states registered by the application and its setup
// step. A state that was never registered is null; a command that names it
// is answered with the not-managed error and its handler does not run.

#include <memory>
#include <string_view>

#include "core/json.h"
#include "platform/event_sink.h"

namespace hx::storage {
class Database;
}
namespace hx::video {
class NativeJobRegistry;
}
namespace hx::transcription {
class ParakeetService;
}
namespace hx::infra::update {
class PendingUpdate;
}
namespace hx::platform {
class Opener;
class CredentialStore;
}  // namespace hx::platform
namespace hx::mcp {
struct McpHttpServerHandle;
}

namespace hx::commands {

// The application handle: what handlers reach of the running program.
struct AppHandle {
  // Events to the page (for example "trovel-exports-changed").
  std::shared_ptr<platform::EventSink> events;
  // Opens folders and addresses with the system's handlers.
  std::shared_ptr<platform::Opener> opener;
  // The user's protected credential store (Secret Service on this platform).
  std::shared_ptr<platform::CredentialStore> credentials;

  // Emits through the sink; without one the event goes nowhere.
  void emit(std::string_view event, const json::Json& payload) const {
    if (events) events->emit(event, payload);
  }
};

struct Context {
  AppHandle app;
  // The database connection pool (`db`), registered by the setup step.
  std::shared_ptr<storage::Database> db;
  // The native job registry (`jobs`), registered when the application is built.
  std::shared_ptr<video::NativeJobRegistry> jobs;
  // The speech service state (`service`), registered by the setup step.
  std::shared_ptr<transcription::ParakeetService> service;
  // The update found by the last check (`pendingUpdate`).
  std::shared_ptr<infra::update::PendingUpdate> pending_update;
  // The local HTTP server's handle, registered by the setup step when the
  // server started; absent when it did not.
  std::shared_ptr<mcp::McpHttpServerHandle> mcp_http;
};

}  // namespace hx::commands
