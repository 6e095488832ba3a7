/*
 * Posts an exports-changed event as JSON to the local HTTP server, on a detached thread so the
 * caller does not wait for the network. Delivery is best effort: failures are dropped without a
 * report or a retry.
 */
#include "mcp/notice_sender.h"

#include <exception>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "mcp/http/port.h"

namespace hx::mcp {
namespace {

// Returning the full size tells libcurl the data was taken; a smaller number would abort the
// transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string exports_changed_notice_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/mcp/internal/exports-changed", port);
}

void send_exports_changed_notice(const std::string& url, const trovel::TrovelExportsChangedEvent& event) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return;
  const std::string body = trovel::serialize_exports_changed_event(event);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so body must live until the transfer is
  // over.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kNoticeConnectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kNoticeTotalTimeout.count()));
  // Keeps libcurl from using signals for timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy, including one set in the environment, because the target is this machine.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(curl);  // the outcome is not looked at
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void post_exports_changed_in_background(trovel::TrovelExportsChangedEvent event) {
  std::string url = exports_changed_notice_url(mcp_http_port());
  init_curl_once();  // not thread-safe itself: done before the thread starts
  try {
    // The thread owns its url and event, since this function returns before the transfer ends.
    std::thread([url = std::move(url), event = std::move(event)] { send_exports_changed_notice(url, event); }).detach();
  } catch (const std::exception&) {
    // No thread: the notice is lost like one nobody receives.
  }
}

}  // namespace hx::mcp
