#pragma once
// How halvex-mcp tells a running desktop program that it changed an export:
// one POST of the notice to the desktop program's loopback port, from a
// thread of its own, fire-and-forget. When no desktop program listens the
// notice is lost and nothing else happens; each program works without the
// other.

#include <chrono>
#include <cstdint>
#include <string>

#include "trovel/exports_notify/exports_changed.h"

namespace hx::mcp {

// Connecting and the whole exchange are bounded, so a desktop program that
// accepts but never answers holds a sender for a couple of seconds only.
inline constexpr std::chrono::milliseconds kNoticeConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kNoticeTotalTimeout{2000};

// "http://127.0.0.1:<port>/mcp/internal/exports-changed".
std::string exports_changed_notice_url(std::uint16_t port);

// Posts the notice's compact JSON with Content-Type application/json and
// drops the outcome (status, body, failure alike). Blocks up to the timeouts.
void send_exports_changed_notice(const std::string& url, const trovel::TrovelExportsChangedEvent& event);

// Starts a detached thread that sends the notice to the port of
// `mcp_http_port`. Never waits; when no thread can be started the notice is
// dropped.
void post_exports_changed_in_background(trovel::TrovelExportsChangedEvent event);

}  // namespace hx::mcp
