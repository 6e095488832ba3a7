/*
 * Registers local files under hash tokens and answers scheme requests for them with whole files or
 * byte ranges. register_media_path must run first: it resolves and checks a path, and the
 * registry's add stores it in a mutex-guarded map. A request then enters at
 * handle_media_scheme_request, moves to the blocking pool and reaches serve_media_request, which
 * turns the URI's first segment back into a path through find. read_file_range looks at the file
 * afresh, picks status and span, and reads the bytes. Failures on the way become small text
 * answers with an error status.
 */
#include "infra/media/media_source.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/regular_file.h"
#include "core/runtime.h"
#include "infra/media/byte_range.h"
#include "infra/media/content_rules.h"

namespace hx::infra {
namespace fs = std::filesystem;

namespace {

// Writes two lowercase digits per byte, high half first, so 0xAF becomes "af". The unsigned type
// keeps both indexes within 0 to 15.
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

// The path of a request URI: what follows the authority, without query or fragment.
std::string_view uri_path(std::string_view uri) {
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    const auto slash = uri.find('/');
    if (slash == std::string_view::npos) return "/";
    uri.remove_prefix(slash);
  }
  if (auto end = uri.find_first_of("?#"); end != std::string_view::npos) uri = uri.substr(0, end);
  return uri.empty() ? "/" : uri;
}

// "//a//b/" yields "a" and "b". The results are views into the caller's text, which must outlive
// them.
std::vector<std::string_view> non_empty_segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    // The last segment has no slash after it. Without this break, npos + 1 would wrap to 0 and the
    // loop would not advance.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

shell::SchemeResponse media_error(std::uint16_t status, std::string_view message) {
  shell::SchemeResponse r = media_base_response(status, "text/plain", message.size());
  r.body.assign(message.begin(), message.end());
  return r;
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Compares whole path components, not characters: "/a/bc" is not within "/a/b", although the text
// starts the same. A path counts as within itself. Both paths should be resolved beforehand, since
// ".." and links are not interpreted here.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

MediaSourceRegistry::MediaSourceRegistry() {
  if (RAND_bytes(key_, sizeof key_) != 1) {
    // The system's random source failed: fall back to the clock and address
    // mixed through the hash, still unknown to other processes.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(key_, &now, sizeof now);
    const auto self = reinterpret_cast<std::uintptr_t>(this);
    std::memcpy(key_ + sizeof now, &self, sizeof self);
  }
}

MediaSourceRegistry& MediaSourceRegistry::global() {
  static MediaSourceRegistry registry;
  return registry;
}

std::string MediaSourceRegistry::add(const fs::path& canonical, std::uint64_t size, std::int64_t mtime_ns) {
  // Path bytes, then the two numbers as fixed 8-byte fields, so no two
  // different triples feed the same bytes.
  std::string data = canonical.native();
  data.push_back('\0');
  // The shifts put the low byte first whatever the machine's byte order: 258 goes in as 02 01 and
  // six zero bytes. The cast keeps the bit pattern of a signed time.
  for (std::uint64_t v : {size, static_cast<std::uint64_t>(mtime_ns)})
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
       &mac_len);
  // Keeps the first 16 bytes of the hash, giving a token of 32 hex digits. The hashing runs before
  // the lock is taken, which is fine because the key is set in the constructor and only read here.
  std::string token = hex(mac, 16);
  std::lock_guard lock(mutex_);
  paths_[token] = canonical;
  return token;
}

// Returns a copy of the path, so the caller can go on using it after the lock is released while
// other threads add entries.
std::optional<fs::path> MediaSourceRegistry::find(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(std::string(token));
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

Result<MediaRegistration> register_media_path(std::string_view path, MediaSourceRegistry& registry) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return fail(fmt::format("Cannot resolve media path '{}': {}", path, ec.message()));
  struct stat st {};
  // canonical() has already resolved links, so lstat meets one here only if the name was replaced
  // in between; that is refused like a folder or device.
  if (::lstat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(fmt::format("Media path is not a file: {}", canonical.string()));
  if (::stat(canonical.c_str(), &st) != 0) return fail(system_text(errno));
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005. Times before 1970 are
  // clamped to 0, so for such files the time no longer helps tell versions apart. A changed size
  // or time yields a new token, while the old token stays registered for the same path.
  std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (mtime < 0) mtime = 0;
  std::string token = registry.add(canonical, static_cast<std::uint64_t>(st.st_size), mtime);
  return MediaRegistration{std::move(token), std::move(canonical)};
}

std::string media_url(std::string_view token) { return fmt::format("{}://localhost/{}", kMediaScheme, token); }

// The length is what the headers announce, not a measure of the body, which starts empty. This
// lets a HEAD answer state the size that a GET would carry.
shell::SchemeResponse media_base_response(std::uint16_t status, std::string_view content_type, std::uint64_t length) {
  shell::SchemeResponse r;
  r.status = status;
  // Script from another origin can read Content-Range and Accept-Ranges only because they are
  // listed as exposed. Callers append further headers, so this assignment has to come first.
  r.headers = {
      {"Content-Type", std::string(content_type)},
      {"Content-Length", std::to_string(length)},
      {"Accept-Ranges", "bytes"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "Accept-Ranges, Content-Length, Content-Range"},
  };
  return r;
}

namespace {

// The value of a request header (name compared without case), if present.
std::optional<std::string_view> header_value(const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string_view name) {
  // The first match wins if a header is repeated. The returned view points into the request's
  // headers and is valid only as long as they are.
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Declared ahead because serve_media_request uses it before its definition; both unnamed
// namespaces are the same one within this source file.
shell::SchemeResponse read_file_range(const shell::SchemeRequest& request, const std::filesystem::path& file);

}  // namespace

shell::SchemeResponse serve_media_request(const shell::SchemeRequest& request, const MediaSourceRegistry& registry) {
  // Answered before the token is looked up, so a browser's preflight succeeds even for an unknown
  // token and the real request then reports the 404.
  if (request.method == "OPTIONS") {
    auto r = media_base_response(204, "application/octet-stream", 0);
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    r.headers.emplace_back("Access-Control-Allow-Headers", "Range, Content-Type");
    return r;
  }
  if (request.method != "GET" && request.method != "HEAD") return media_error(405, "method not allowed");

  const auto segments = non_empty_segments(uri_path(request.uri));
  if (segments.empty()) return media_error(404, "missing media token");
  const auto registered = registry.find(segments.front());
  if (!registered) return media_error(404, "unknown media token");

  // lstat does not follow links, so a registered name that has since become a link shows up as one
  // instead of as its target.
  struct stat st {};
  const bool present = ::lstat(registered->c_str(), &st) == 0;
  // For a file token, segments after the token are ignored: "/<token>/x" serves the same file as
  // "/<token>".
  if (present && S_ISREG(st.st_mode)) return read_file_range(request, *registered);
  // Only a real folder (or a name where nothing is any more) takes further
  // segments; a registered name that became a link serves nothing.
  if (present && !S_ISDIR(st.st_mode)) return media_error(404, "media file not found: not a regular file");
  // A registered file that has been deleted also ends here when the request names just its token.
  if (segments.size() < 2) return media_error(404, "missing file path for directory token");
  fs::path file = *registered;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (!is_usable_path_segment(segments[i])) return media_error(404, "invalid media path segment");
    file /= std::string(segments[i]);
  }
  // A link inside the folder must not lead out of it.
  std::error_code ec;
  // If resolving fails, for instance because the file does not exist, the unresolved path goes on
  // and the stat in read_file_range reports the error. The registered folder is resolved too, so
  // that both sides of the comparison are free of links.
  const fs::path resolved = fs::canonical(file, ec);
  if (!ec && !is_within(resolved, fs::weakly_canonical(*registered)))
    return media_error(404, "invalid media path segment");
  return read_file_range(request, ec ? file : resolved);
}

namespace {

// Answers a GET or HEAD for one file with byte ranges (blocking). A request
// without Range for a file above the answer bound is refused with 413 rather
// than answered with its first part.
shell::SchemeResponse read_file_range(const shell::SchemeRequest& request, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return media_error(404, "media file not found: " + system_text(errno));
  if (!S_ISREG(st.st_mode)) return media_error(404, "media file not found: not a regular file");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::string_view type = content_type_for(file.filename().native());

  const RangeDecision range = decide_range(header_value(request.headers, "Range"), size);
  std::uint16_t status = 200;
  std::uint64_t start = 0, length = size;
  switch (range.kind) {
    case RangeKind::Unsatisfiable: {
      auto r = media_base_response(416, "text/plain", 0);
      // The "*" form gives the total size without a span, so the client can choose a range that
      // fits.
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return r;
    }
    case RangeKind::Satisfiable:
      status = 206;
      start = range.span.first;
      // A long range is cut, not refused. If the span covers all of a 20000000-byte file, the
      // answer carries 8388608 bytes as "bytes 0-8388607/20000000", and the client asks again from
      // 8388608.
      length = std::min(range.span.length(), kMaxMediaAnswer);
      break;
    case RangeKind::Absent:
      if (size > kMaxMediaAnswer)
        return media_error(
            413, fmt::format("media file is larger than one answer ({} bytes): ask for byte ranges", kMaxMediaAnswer));
      break;
  }

  shell::SchemeResponse r = media_base_response(status, type, length);
  // The end position in Content-Range is inclusive, hence the minus one.
  if (status == 206)
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
  // An empty file and a HEAD request are finished here with full headers, without opening the
  // file.
  if (length == 0 || request.method == "HEAD") return r;

  // The name may have become a FIFO or a link since it was looked at: the
  // open neither waits nor follows, and keeps only a regular file.
  auto opened = open_regular_file(file, O_RDONLY);
  if (!opened) return media_error(500, "failed to read media: " + opened.error().text);
  const int fd = opened->get();
  r.body.resize(length);
  std::uint64_t done = 0;
  std::string failure;
  while (done < length) {
    // pread may deliver less than asked, so each pass continues at done, both in the buffer and in
    // the file. An interrupted call is repeated without counting as a failure.
    const ssize_t n = ::pread(fd, r.body.data() + done, length - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      failure = system_text(errno);
    else if (n == 0)
      failure = "failed to fill whole buffer";
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  // The partly filled answer is dropped, because its headers already promise the full length.
  if (!failure.empty()) return media_error(500, "failed to read media: " + failure);
  return r;
}

}  // namespace

shell::SchemeHandler blocking_scheme_handler(BlockingSchemeServe serve) {
  return [serve = std::move(serve)](shell::App& app, shell::SchemeRequest request,
                                    std::shared_ptr<shell::SchemeResponder> responder) {
    // The request and responder move into the task, which may outlive this call; serve is copied
    // because the handler runs many times. The app is held by plain pointer and must outlive the
    // task.
    Runtime::global().spawn_blocking(
        [serve, app = &app, request = std::move(request), responder = std::move(responder)] {
          try {
            responder->respond(serve(*app, request));
          } catch (const std::exception& e) { responder->respond(media_error(500, e.what())); }
        });
  };
}

void handle_media_scheme_request(shell::App& app, shell::SchemeRequest request,
                                 std::shared_ptr<shell::SchemeResponder> responder) {
  // Built on the first call and shared by later ones. The app is ignored here, and lookups use the
  // global registry, the default argument of serve_media_request.
  static const shell::SchemeHandler handler =
      blocking_scheme_handler([](shell::App&, const shell::SchemeRequest& r) { return serve_media_request(r); });
  handler(app, std::move(request), std::move(responder));
}

}  // namespace hx::infra
