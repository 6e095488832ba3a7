/*
 * Runs an update from the question to the server up to the start of the installer. A check sends
 * the filled-in endpoint URL, reads the answer into memory and yields an update if the release is
 * newer than the running version. That update carries its download URL, signature, size limit and
 * a copy of the settings, so the later download needs nothing else. Installing downloads the
 * package, verifies its signature, recognises its format and hands it to the platform, in that
 * order.
 */
#include "infra/update/updater.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "infra/update/endpoint.h"
#include "infra/update/package.h"
#include "infra/update/release.h"
#include "infra/update/signature.h"
#include "infra/update/version.h"
#include "platform/installer.h"

namespace hx::infra::update {
namespace {

constexpr std::string_view kLogTarget = "halvex_updater::updater";

// Header names are compared without regard to case, so "user-agent" in the settings also
// suppresses the default.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); });
}

// The settings' headers, with Accept and the user agent where the settings
// carry none.
HeaderList request_headers(const UpdaterConfig& config, std::string_view accept) {
  HeaderList headers = config.headers;
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", std::string(accept));
  if (!has_header(headers, "User-Agent"))
    headers.emplace_back("User-Agent", fmt::format("halvex-updater/{}", config.current_version));
  return headers;
}

// The casts are needed because std::isspace is undefined for negative values, which a plain char
// can hold.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `contentLength` is null when the server announced no length.
json::Json started(std::optional<std::uint64_t> length) {
  return {{"event", "Started"}, {"data", {{"contentLength", length ? json::Json(*length) : json::Json(nullptr)}}}};
}
json::Json progress(std::size_t chunk) { return {{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}; }
json::Json finished() { return {{"event", "Finished"}}; }

std::string too_large(std::uint64_t cap) {
  return fmt::format("The update package is larger than the {} bytes its release allows", cap);
}

}  // namespace

// `date` and `body` are present as null when the release has none, so the reader finds the same
// keys each time.
json::Ordered Update::info() const {
  json::Ordered o = json::Ordered::object();
  o["version"] = version;
  o["currentVersion"] = current_version;
  o["date"] = date ? json::Ordered(*date) : json::Ordered(nullptr);
  o["body"] = body ? json::Ordered(*body) : json::Ordered(nullptr);
  return o;
}

// An empty optional means that there is nothing to install; an error means that the check itself
// failed.
Result<std::optional<Update>> check_for_update(const UpdaterConfig& config) {
  const auto endpoint = HX_TRY(parse_url(config.endpoint));
  // A key of blanks counts as not configured, and the check ends before a request is sent.
  if (trim(config.pubkey).empty()) return fail(std::string(kNotConfigured));
  auto current = Version::parse(config.current_version);
  if (!current) return fail(current.error().context("Invalid current version: "));

  HttpRequest request;
  request.url = fill_endpoint(endpoint, {config.current_version, config.target, config.arch, config.installer_kind});
  request.headers = request_headers(config, "application/json");
  request.ca_file = config.ca_file;

  std::string body;
  HttpHandlers handlers;
  handlers.on_head = [](const HttpHead& head) -> Status {
    if (head.status == 204 || (head.status >= 200 && head.status <= 299)) return ok();
    log::error(kLogTarget, "update endpoint did not respond with a successful status code");
    return fail("Could not fetch a valid release JSON from the remote");
  };
  // The answer is read into memory: a server that sends more than any
  // release needs is cut off, whether it announced its length or not.
  auto too_large = [] {
    log::error(kLogTarget, "update endpoint answered more than {} bytes", kMaxReleaseAnswer);
    return fail(std::string(kReleaseAnswerTooLarge));
  };
  // Wraps the handler above: the status is judged first, so an oversized error page is reported as
  // a bad status and not as too large.
  handlers.on_head = [on_head = std::move(handlers.on_head), too_large](const HttpHead& head) -> Status {
    HX_TRY_STATUS(on_head(head));
    if (head.content_length && *head.content_length > kMaxReleaseAnswer) return too_large();
    return ok();
  };
  handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> Status {
    // `body` never grows past the limit, so the subtraction cannot wrap around, as a sum of the
    // two sizes might.
    if (chunk.size() > kMaxReleaseAnswer - body.size()) return too_large();
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return ok();
  };
  auto head = HX_TRY(http_get(request, handlers));
  // 204 is the server's way to say that there is no update. It has to be handled before parsing,
  // as an empty body is not valid JSON.
  if (head.status == 204) return std::optional<Update>{};

  auto release = read_release(body);
  if (!release) {
    log::error(kLogTarget, "failed to deserialize update response: {}", release.error().text);
    return fail(release.error());
  }
  // The same or an older version is no update. Since the download is chosen afterwards, a release
  // that lacks this platform is an error only when it is newer.
  if (!(release->version > *current)) return std::optional<Update>{};

  auto download = HX_TRY(choose_download(*release, platform_keys(config.target, config.arch, config.installer_kind)));
  Update update;
  update.version = release->version.to_string();
  update.current_version = config.current_version;
  update.date = release->date;
  update.body = release->notes;
  update.download_url = download.url;
  update.signature = download.signature;
  // A release that states no size gets the default limit, so the download has a limit either way.
  update.max_size = download.size.value_or(kDefaultMaxPackageBytes);
  update.config = config;
  return std::optional<Update>(std::move(update));
}

Result<std::vector<std::uint8_t>> download_update(const Update& update, const DownloadListener& listener) {
  auto send = [&](const json::Json& event) {
    if (listener) listener(event);
  };
  HttpRequest request;
  request.url = update.download_url;
  request.headers = request_headers(update.config, "application/octet-stream");
  request.ca_file = update.config.ca_file;

  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> length;
  bool first = true;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpHead& head) -> Status {
    if (head.status < 200 || head.status > 299) return fail("Download request failed with status: " + head.status_text);
    length = head.content_length;
    // An announced length over the limit ends the request before the body is read. It also bounds
    // the reserve below, which therefore cannot ask for more than `max_size`.
    if (length && *length > update.max_size) return fail(too_large(update.max_size));
    if (length) bytes.reserve(static_cast<std::size_t>(*length));
    return ok();
  };
  handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> Status {
    // Counted again for each chunk, because the length may be absent or differ from what arrives.
    if (bytes.size() + chunk.size() > update.max_size) return fail(too_large(update.max_size));
    // "Started" waits for the first chunk, by which time on_head has stored the length. An answer
    // without a body sends "Finished" alone.
    if (first) {
      send(started(length));
      first = false;
    }
    send(progress(chunk.size()));
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return ok();
  };
  HX_TRY(http_get(request, handlers));
  // Marks the end of the transfer, not of the checks: the signature can still fail after the
  // listener has seen it.
  send(finished());

  // The bytes leave this function only after this check, so callers need not repeat it.
  HX_TRY_STATUS(verify_signature(bytes, update.signature, update.config.pubkey));
  return bytes;
}

Status install_update(const Update& update, const DownloadListener& listener) {
  auto bytes = HX_TRY(download_update(update, listener));
  // The archive reader sees the package after its signature has been verified; keep this order.
  auto package = HX_TRY(recognise_package(bytes));
  return platform::start_installer(package, update.config.install_mode);
}

}  // namespace hx::infra::update
