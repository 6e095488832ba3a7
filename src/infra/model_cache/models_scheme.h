#pragma once
// The "kelvra-models" URI scheme: model files of the application data
// folder's "models" folder for web content, each made the published file
// (downloaded when needed) before it is served with byte ranges.

#include <string_view>

#include "infra/model_cache/model_cache.h"
#include "platform/event_sink.h"
#include "platform/shell/app.h"

namespace hx::infra::model_cache {

inline constexpr std::string_view kModelsScheme = "kelvra-models";

// One answer; never fails (every error is an answer). Blocking: may fetch the
// manifest and download the file. Requests for one file wait for each other
// (one download per file); a request for another file does not wait.
shell::SchemeResponse serve_models_request(ModelCache& cache, platform::EventSink& events,
                                           const shell::SchemeRequest& request);

// The scheme's handler for the shell: each request is answered from the
// blocking pool, with progress events sent to every web view of `app`.
shell::SchemeHandler models_scheme_handler(ModelCache& cache);

}  // namespace hx::infra::model_cache
