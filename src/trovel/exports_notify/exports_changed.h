#pragma once
// The export-change notice: which export of which project changed, and why.
// The page keeps views of the export rows (the library, publishing state,
// social texts) and refreshes them when the event "trovel-exports-changed"
// arrives. Commands and tools of this program emit it after their change is
// stored; halvex-mcp posts the same notice to the local HTTP server, whose
// route hands it to the relay (exports_relay.h).
//
// Reasons sent by the program: "upsert", "publish", "patch_social", "delete"
// and "mcp". A notice read from a post keeps whatever reason it carries.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/event_sink.h"

namespace hx::trovel {

inline constexpr std::string_view kExportsChangedEvent = "trovel-exports-changed";

struct TrovelExportsChangedEvent {
  std::optional<std::string> project_id;
  std::optional<std::string> export_id;
  std::string reason;

  bool operator==(const TrovelExportsChangedEvent&) const = default;
};

// The compact JSON text of the notice: the event payload, and the body
// halvex-mcp posts.
std::string serialize_exports_changed_event(const TrovelExportsChangedEvent& event);

// Reads a posted notice: an object whose `reason` is a string (required)
// and whose `projectId` and `exportId` are strings, null or missing (other
// keys ignored), or an array of the three values in field order. Errors are
// the reader's messages: "missing field `reason`", "invalid type: …,
// expected struct TrovelExportsChangedEvent", "invalid length 2, expected
// struct TrovelExportsChangedEvent with 3 elements".
Result<TrovelExportsChangedEvent> read_exports_changed_event(const json::Json& value);

// Sends "trovel-exports-changed" with the notice as payload to every web
// view, through the application's event sink. Never fails and never throws:
// without a sink, or when delivery fails, the notice is lost quietly (the
// change itself is stored already).
void emit_exports_changed(platform::EventSink* sink, const TrovelExportsChangedEvent& event) noexcept;
void emit_exports_changed(const std::shared_ptr<platform::EventSink>& sink,
                          const TrovelExportsChangedEvent& event) noexcept;

}  // namespace hx::trovel
