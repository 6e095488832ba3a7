/*
 * Sends one blocking request through libcurl and collects the answer. Two callbacks fill the
 * HttpAnswer while the transfer runs, and its error field serves meanwhile as a flag that tells
 * the body callback to drop the data.
 */
#include "http_client.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

namespace hx::test {
namespace {

// Returns the full size even when the data is dropped, since libcurl treats any other count as a
// failure and aborts.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  answer->body_bytes += size * count;
  if (answer->error != "discard") answer->body.append(data, size * count);
  return size * count;
}

// Called once for each header line. The status line has no colon and is skipped. The split is at
// the first colon, so later ones stay in the value.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    answer->headers.emplace(name, value);
  }
  return size * count;
}

}  // namespace

std::optional<std::string> HttpAnswer::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpAnswer http(const HttpRequest& request) {
  static std::once_flag once;
  // Tests call http() from several threads, and the global setup must run once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer answer;
  if (!request.keep_body) answer.error = "discard";
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps proxy settings in the environment from diverting local requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  // With HEAD set as a mere custom method, libcurl would wait for a body.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    // POSTFIELDS below would otherwise turn any request with a body into a POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str());
    // The explicit size keeps zero bytes in gzip bodies from ending them early. The body is not
    // copied, so the request must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  CURLcode code = curl_easy_perform(curl);
  // Removes the discard flag, so that a non-empty error means failure from here on.
  answer.error.clear();
  if (code != CURLE_OK) { answer.error = curl_easy_strerror(code); }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace hx::test
