#pragma once
// Events from the native side to the page: a name and a JSON payload,
// delivered to every listener the page registered for that name. The window
// shell implements the sink over its web view; tests record what was emitted.

#include <string_view>

#include "core/json.h"

namespace hx::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // May be called from any thread; delivery to the page is asynchronous and
  // nothing of the page's handling comes back.
  virtual void emit(std::string_view event, const json::Json& payload) = 0;
};

}  // namespace hx::platform
