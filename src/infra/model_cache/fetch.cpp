/*
 * Runs a blocking GET through libcurl and passes the answer to the caller's handlers piece by
 * piece. fetch follows redirects itself, with one curl_easy_perform per hop, so that
 * check_fetch_address sees each new address before it is used. During a hop libcurl calls
 * on_header for header lines and on_body for body bytes, and both record what they learn in that
 * hop's Transfer. Afterwards fetch reads the Transfer to choose between following a redirect,
 * returning an error and returning the final head.
 */
#include "infra/model_cache/fetch.h"

#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/ascii.h"
#include "infra/update/http.h"

namespace hx::infra::model_cache {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kTimeoutSeconds = 30;
constexpr long kBufferSize = 65536;

void global_init() {
  static std::once_flag once;
  // Not every libcurl build lets several threads run curl_global_init at once, so concurrent first
  // fetches wait here for a single run.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form, four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 2, digits = 0;  // "127" and the part after its dot
  for (std::size_t i = 4; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && digits > 0;
}

struct Transfer {
  CURL* curl = nullptr;
  const FetchHandlers* handlers = nullptr;
  bool location_seen = false;  // in the latest header block
  bool head_done = false;
  bool redirecting = false;
  // A handler's error is kept here because a libcurl callback can only return a byte count; fetch
  // picks it up once the transfer has ended.
  std::optional<Error> stopped;

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  Status deliver_head() {
    head_done = true;
    FetchHead head;
    head.status = status();
    head.status_text = update::status_text(head.status);
    // libcurl reports -1 when the length is unknown, and content_length then stays empty.
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      head.content_length = static_cast<std::uint64_t>(length);
    if (handlers->on_head) return handlers->on_head(head);
    return ok();
  }
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line opens a new header block, for instance the final answer after a 100 Continue, so
  // a Location from an earlier block must not count.
  if (line.starts_with("HTTP/")) {
    t->location_seen = false;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (ascii_lower(std::string(line.substr(0, colon))) == "location") t->location_seen = true;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->head_done && !t->redirecting) {
    // The first body bytes force the decision, as the headers are in by now. A 302 without a
    // Location header is a final answer and goes to the handlers with its body.
    if (is_redirect(t->status()) && t->location_seen) {
      t->redirecting = true;  // the body of a redirect is dropped
    } else if (auto s = t->deliver_head(); !s) {
      t->stopped = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->redirecting || n == 0 || !t->handlers->on_chunk) return n;
  if (auto s = t->handlers->on_chunk({reinterpret_cast<const std::uint8_t*>(data), n}); !s) {
    t->stopped = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

Status check_fetch_address(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail(fmt::format("invalid address: {}", url));
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  std::string scheme = ascii_lower(part(CURLUPART_SCHEME));
  if (scheme == "https") return ok();
  if (scheme == "http" && loopback_host(ascii_lower(part(CURLUPART_HOST)))) return ok();
  return fail(fmt::format("only https addresses (or http on this machine) are allowed: {}", url));
}

std::expected<FetchHead, FetchError> fetch(const std::string& url, const FetchHandlers& handlers) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(FetchError{FetchFailure::Client, "could not start a transfer"});
  CURL* c = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  // Less than 1 byte per second for 30 seconds ends the transfer; its total time has no limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

  std::string current = url;
  // hop counts the redirects already followed. Hops 0 to 9 may each lead on, so up to 11 requests
  // are made, and a redirect in answer to the eleventh is an error.
  for (long hop = 0;; ++hop) {
    if (auto s = check_fetch_address(current); !s)
      return std::unexpected(FetchError{FetchFailure::Client, s.error().text});
    // Each hop needs fresh flags, or a dropped redirect body would make the next hop drop its body
    // too.
    Transfer t;
    t.curl = c;
    t.handlers = &handlers;
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    error_buffer[0] = 0;
    CURLcode rc = curl_easy_perform(c);
    // This goes before the check of rc, where a handler's refusal also shows up as a write error
    // and would be taken for a broken transfer.
    if (t.stopped)
      return std::unexpected(FetchError{FetchFailure::Handler, std::move(t.stopped->text), t.stopped->kind});
    if (rc != CURLE_OK) {
      std::string reason = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
      return std::unexpected(FetchError{t.head_done ? FetchFailure::Interrupted : FetchFailure::Transport, reason});
    }
    char* next = nullptr;
    // With automatic following off, CURLINFO_REDIRECT_URL gives the address libcurl would have
    // gone to, with a relative Location already resolved. The string belongs to the handle, so it
    // is copied into current before the next request.
    if (!t.head_done && is_redirect(t.status()) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
        next) {
      if (hop >= kMaxRedirects)
        return std::unexpected(
            FetchError{FetchFailure::Transport, fmt::format("too many redirects (more than {})", kMaxRedirects)});
      current = next;
      continue;
    }
    // An answer without body bytes may never have reached on_body, so its head is delivered here.
    if (!t.head_done) {
      if (auto s = t.deliver_head(); !s)
        return std::unexpected(FetchError{FetchFailure::Handler, s.error().text, s.error().kind});
    }
    FetchHead head;
    head.status = t.status();
    head.status_text = update::status_text(head.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      head.content_length = static_cast<std::uint64_t>(length);
    return head;
  }
}

}  // namespace hx::infra::model_cache
