#pragma once
// A small libcurl client for the tests: one request, the whole answer.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hx::test {

struct HttpAnswer {
  long status = 0;                                  // 0 when the exchange failed
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::size_t body_bytes = 0;  // counted even when the body is discarded
  std::string error;

  std::optional<std::string> header(const std::string& lower_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // "Name: value" lines; "Name:" removes a header curl would send.
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool keep_body = true;
  long timeout_ms = 10000;
};

HttpAnswer http(const HttpRequest& request);

}  // namespace hx::test
