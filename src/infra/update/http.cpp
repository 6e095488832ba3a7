/*
 * Runs one blocking HTTPS GET through libcurl and streams the answer to the caller's handlers.
 * http_get sets up the transfer; on_header notes the length of the latest response, and the first
 * on_body call delivers the head before any body bytes. A handler error stops the transfer and
 * becomes http_get's result. An HTTP status such as 404 is not an error: it comes back in the
 * head.
 */
#include "infra/update/http.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/ascii.h"

namespace hx::infra::update {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value);

// State the callbacks share with http_get, on whose stack it lives for the length of the transfer.
struct Transfer {
  CURL* curl = nullptr;
  const HttpHandlers* handlers = nullptr;
  // Headers of the latest response seen; a redirect starts a new block.
  std::optional<std::string> content_length_header;
  bool head_done = false;
  HttpHead head;
  std::optional<Error> stopped;  // the handler error that ended the transfer

  // Runs once per transfer, from the first body callback or, when there was none, after the
  // transfer. An absent or unreadable length leaves content_length empty rather than failing.
  Status deliver_head() {
    head_done = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    head.status_text = status_text(head.status);
    head.content_length = content_length_header ? parse_content_length(*content_length_header) : std::nullopt;
    if (handlers->on_head) return handlers->on_head(head);
    return ok();
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A status line starts a new response. After a 302 with Content-Length 154 and a 200 without
    // one, the length is none, not 154.
    t->content_length_header.reset();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (ascii_lower(trim(line.substr(0, colon))) == "content-length")
      t->content_length_header = std::string(trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->head_done) {
    if (auto s = t->deliver_head(); !s) {
      t->stopped = s.error();
      // Accepting fewer bytes than offered makes libcurl end the transfer; http_get then reports
      // the stored error.
      return 0;
    }
  }
  if (n == 0 || !t->handlers->on_chunk) return n;
  if (auto s = t->handlers->on_chunk({reinterpret_cast<const std::uint8_t*>(data), n}); !s) {
    t->stopped = s.error();
    return 0;
  }
  return n;
}

// curl_global_init runs once even when the first requests come from several threads together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "+"? digits, within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a further 5 gives 18446744073709551615, the largest value, and passes; a
    // further 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::string status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : reasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

Result<HttpHead> http_get(const HttpRequest& request, const HttpHandlers& handlers) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(fmt::format("error sending request for url ({}): could not start a transfer", request.url));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // libcurl reads "Name:" as an order to drop the header; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail("out of memory");
    // Appending returns the head of the same list, so the old pointer is let go before reset,
    // which would otherwise free the list that next points to. When appending fails, the old list
    // is still owned and gets freed.
    headers.release();
    headers.reset(next);
  }

  Transfer t;
  t.curl = curl.get();
  t.handlers = &handlers;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect to another scheme, plain http included, ends the transfer with an error.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Gives up when less than 1 byte per second arrives for 60 seconds. There is no limit on the
  // whole transfer, so a slow but steady download can finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because libcurl would report the handler's stop only as a failed write.
  if (t.stopped) return fail(std::move(*t.stopped));
  if (rc != CURLE_OK) {
    std::string reason = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return fail(fmt::format("error sending request for url ({}): {}", request.url, reason));
  }
  // Reached when on_body never ran, as with a 204; the head handler still gets its one call and
  // can still fail the request.
  if (!t.head_done) HX_TRY_STATUS(t.deliver_head());
  return t.head;
}

}  // namespace hx::infra::update
