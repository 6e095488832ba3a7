/*
 * Normalises addresses with libcurl's URL parser and puts the build's values into the placeholders
 * of an update address. Filling accepts placeholders with plain or percent-encoded braces, so it
 * works on an address whether or not its braces have been encoded.
 */
#include "infra/update/endpoint.h"

#include <memory>
#include <utility>

#include <curl/curl.h>

namespace hx::infra::update {
namespace {

// The search resumes after the inserted text, so a value that contains the searched text cannot
// loop for ever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

Result<std::string> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return fail("out of memory");
  std::string owned(text);
  // The placeholders' braces are kept as written, not percent-encoded.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  // curl_url_get allocates the text, so it is copied and then freed here.
  std::string result(out);
  curl_free(out);
  return result;
}

Result<std::string> app_update_endpoint() { return parse_url(kUpdateEndpoint); }

std::string fill_endpoint(std::string url, const EndpointValues& values) {
  // A missing kind is filled in as "unknown".
  std::string bundle = values.bundle_type.value_or("unknown");
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &bundle},
  };
  for (const auto& [name, value] : names) replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", *value);
  for (const auto& [name, value] : names) replace_all(url, "{{" + std::string(name) + "}}", *value);
  return url;
}

}  // namespace hx::infra::update
