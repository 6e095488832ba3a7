#include "infra/model_cache/models_scheme.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"
#include "infra/model_cache/file_range.h"
#include "platform/known_folders.h"

namespace hx::infra::model_cache {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "app_lib::infra::model_cache";
constexpr std::string_view kAppIdentifier = "com.halvex.app";

// The path of a request URI: after the scheme and authority, before any
// query or fragment.
std::string_view uri_path(std::string_view uri) {
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    auto slash = uri.find('/');
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  if (auto end = uri.find_first_of("?#"); end != std::string_view::npos) uri = uri.substr(0, end);
  return uri;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Progress of the scheme's downloads, to every web view.
class AppEvents final : public platform::EventSink {
 public:
  explicit AppEvents(shell::App& app) : app_(app) {}
  void emit(std::string_view event, const json::Json& payload) override {
    // Progress events are advisory; the transfer goes on without a page to show them.
    (void)app_.emit(std::string(event), payload);
  }

 private:
  shell::App& app_;
};

// A plain-text answer with the cross-origin header.
shell::SchemeResponse model_path_error_response(std::uint16_t status, std::string_view text) {
  shell::SchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}};
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace

shell::SchemeResponse serve_models_request(ModelCache& cache, platform::EventSink& events,
                                           const shell::SchemeRequest& request) {
  if (request.method == "OPTIONS") {
    shell::SchemeResponse r;
    r.status = 204;
    r.headers = {{"Access-Control-Allow-Origin", "*"},
                 {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                 {"Access-Control-Allow-Headers", "Range, Content-Type"}};
    return r;
  }
  if (request.method != "GET" && request.method != "HEAD") return model_path_error_response(405, "method not allowed");

  auto parts = segments(uri_path(request.uri));
  if (parts.empty() || parts.front() != "models")
    return model_path_error_response(404, "model path must start with /models/");
  auto data = platform::app_data_dir();
  if (!data) return model_path_error_response(404, fmt::format("Cannot resolve data directory: {}", data.error().text));
  fs::path file = *data / kAppIdentifier / "models";
  std::string key = "/models";
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!check_path_segment(parts[i])) return model_path_error_response(404, "invalid model path segment");
    file /= std::string(parts[i]);
    key += "/";
    key += parts[i];
  }
  if (parts.size() == 1) return model_path_error_response(404, "missing model file path");

  // No lock of the scheme's own: the cache keeps the callers of one file
  // apart (one download per destination), so a verified file is served while
  // another file downloads.
  auto ensured = cache.ensure(events, file, key);
  if (!ensured) {
    const auto& e = ensured.error();
    std::error_code ec;
    // An older copy stands in only while the server cannot be reached, and
    // only when it was not found to differ from the manifest.
    if (e.unreachable && !e.local_differs && fs::is_regular_file(file, ec)) {
      log::warn(kTarget, "kelvra-models: {}; serving existing cache", e.text);
    } else {
      log::warn(kTarget, "kelvra-models: {}", e.text);
      return model_path_error_response(502, e.text);
    }
  }
  return read_file_range(request, file);
}

shell::SchemeHandler models_scheme_handler(ModelCache& cache) {
  return [&cache](shell::App& app, shell::SchemeRequest request, std::shared_ptr<shell::SchemeResponder> responder) {
    Runtime::global().spawn_blocking([&cache, &app, request = std::move(request), responder = std::move(responder)] {
      AppEvents events(app);
      responder->respond(serve_models_request(cache, events, request));
    });
  };
}

}  // namespace hx::infra::model_cache
