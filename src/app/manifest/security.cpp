#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/manifest/manifest.h"

namespace hx::app {

std::string content_security_policy() {
  // The outside web-font service: style sheets, font files and its API hosts.
  const std::string font_css = "https://fonts.googleapis.com";
  const std::string font_files = "https://fonts.gstatic.com";
  const std::string font_api = "https://*.googleapis.com";
  const std::vector<std::string> scripts = {"'self'", "'unsafe-eval'", "blob:", "https://kelvra-models.localhost"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
      {"default-src", {"'self'"}},
      {"script-src", scripts},
      {"style-src", {"'self'", "'unsafe-inline'", font_css}},
      {"style-src-elem", {"'self'", "'unsafe-inline'", font_css}},
      {"style-src-attr", {"'unsafe-inline'"}},
      {"font-src", {"'self'", "data:", font_files}},
      {"media-src",
       {"'self'", "asset:", "kelvra-media:", "http://asset.localhost", "https://asset.localhost",
        "http://kelvra-media.localhost", "https://kelvra-media.localhost", "blob:", "data:",
        // The loopback media server that video elements play from.
        "http://127.0.0.1:*"}},
      {"connect-src",
       {"'self'", "ipc:", "asset:", "kelvra-media:", "kelvra-models:", "http://ipc.localhost", "https://ipc.localhost",
        "http://asset.localhost", "https://asset.localhost", "http://kelvra-media.localhost",
        "https://kelvra-media.localhost", "http://kelvra-models.localhost", "https://kelvra-models.localhost", font_api,
        "https://*", "wss://*", "ws://localhost:*", "http://localhost:*"}},
      {"img-src",
       {"'self'", "asset:", "kelvra-media:", "http://asset.localhost", "https://asset.localhost",
        "http://kelvra-media.localhost", "https://kelvra-media.localhost", "blob:", "data:", "https://*"}},
      // Calls and host operations are judged by the main view's page: no
      // frame may exist inside it. Workers keep the script sources they had
      // through the fallback from child-src.
      {"frame-src", {"'none'"}},
      {"child-src", {"'none'"}},
      {"worker-src", scripts},
  };
  std::vector<std::string> parts;
  for (const auto& [name, sources] : directives) parts.push_back(fmt::format("{} {}", name, fmt::join(sources, " ")));
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace hx::app
