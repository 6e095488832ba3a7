#pragma once
// Source files that the page reads where the user keeps them: a path is
// registered under an opaque token, and the private scheme "kelvra-media"
// serves the token's file with byte ranges and CORS headers, so the page's
// readers can treat it like a small web server. Video elements cannot load
// from a private scheme in this web view; they get the same file from the
// loopback media server (media_server.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/shell/app.h"

namespace hx::infra {

inline constexpr std::string_view kMediaScheme = "kelvra-media";
// The most file data one answer of the scheme carries.
inline constexpr std::uint64_t kMaxMediaAnswer = 8 * 1024 * 1024;

// Tokens to canonical paths, for the life of the process. A token is a keyed
// hash of the canonical path, size and modification time under a key drawn at
// random when the registry is made: the same unchanged file gets the same
// token during one run, and no other local program can work one out.
class MediaSourceRegistry {
 public:
  MediaSourceRegistry();
  static MediaSourceRegistry& global();

  // Stores the path under its token (replacing an earlier path of that
  // token) and returns the token.
  std::string add(const std::filesystem::path& canonical, std::uint64_t size, std::int64_t mtime_ns);
  std::optional<std::filesystem::path> find(std::string_view token) const;

 private:
  unsigned char key_[32];
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::filesystem::path> paths_;
};

// The file behind a registration: its token and canonical path.
struct MediaRegistration {
  std::string token;
  std::filesystem::path path;
};

// Canonicalises the path, checks that it names a regular file and registers
// it. Fails with "Cannot resolve media path '<path>': <system text>" or
// "Media path is not a file: <canonical path>".
Result<MediaRegistration> register_media_path(std::string_view path,
                                              MediaSourceRegistry& registry = MediaSourceRegistry::global());

// "kelvra-media://localhost/<token>"
std::string media_url(std::string_view token);

// The head every answer of the scheme starts with: Content-Type,
// Content-Length, Accept-Ranges and the CORS headers.
shell::SchemeResponse media_base_response(std::uint16_t status, std::string_view content_type, std::uint64_t length);

// Answers one request of the scheme (blocking).
shell::SchemeResponse serve_media_request(const shell::SchemeRequest& request,
                                          const MediaSourceRegistry& registry = MediaSourceRegistry::global());

// A scheme handler that runs `serve` on the runtime's blocking pool and hands
// its answer to the responder, exactly once: work that throws is answered 500.
using BlockingSchemeServe = std::function<shell::SchemeResponse(shell::App& app, const shell::SchemeRequest&)>;
shell::SchemeHandler blocking_scheme_handler(BlockingSchemeServe serve);

// The handler registered for "kelvra-media".
void handle_media_scheme_request(shell::App& app, shell::SchemeRequest request,
                                 std::shared_ptr<shell::SchemeResponder> responder);

}  // namespace hx::infra
