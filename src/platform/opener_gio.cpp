#include "platform/opener.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <gio/gio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/os_error.h"

namespace hx::platform {
namespace fs = std::filesystem;

namespace {

// Takes ownership of a GError and gives its message.
std::string take_message(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

std::string file_uri(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

Status launch_default(const std::string& uri, std::string_view what) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return fail(fmt::format("Failed to open {}: {}", what, take_message(error, "no handler is set")));
  return ok();
}

// Asks the file manager on the session bus to show the item selected.
Status show_item(const fs::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(take_message(error, "no session bus"));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  const std::string uri = file_uri(path);
  g_variant_builder_add(&uris, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return fail(take_message(error, "the file manager did not answer"));
  g_variant_unref(reply);
  return ok();
}

class GioOpener final : public Opener {
 public:
  Status open_path(const std::string& path) override {
    fs::path p(path);
    std::error_code ec;
    if (p.is_relative()) p = fs::absolute(p, ec);
    if (ec) return fail(os_error_text(ec));
    return launch_default(file_uri(p), path);
  }

  Status reveal(const fs::path& path) override {
    const auto target = HX_TRY(reveal_target(path));
    if (show_item(target)) return ok();
    // Without a file manager that takes the call, the containing folder opens.
    return launch_default(file_uri(target.parent_path()), target.parent_path().string());
  }

  Status open_url(const std::string& url) override {
    HX_TRY_STATUS(check_openable_url(url));
    return launch_default(url, url);
  }
};

}  // namespace

Result<fs::path> reveal_target(const fs::path& path) {
  if (path.empty()) return fail("Cannot reveal an empty path");
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(os_error_text(ec));
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return fail(os_error_text(errno));
  return absolute;
}

Status check_openable_url(std::string_view url) {
  const auto colon = url.find(':');
  const std::string scheme = ascii_lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  const bool control =
      std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  const bool web = (scheme == "http" || scheme == "https") && url.substr(colon + 1).starts_with("//") &&
                   url.size() > colon + 3;
  const bool mail = scheme == "mailto" && url.size() > colon + 1;
  if (control || !(web || mail)) return fail(fmt::format("Not allowed to open url {}", url));
  return ok();
}

std::shared_ptr<Opener> system_opener() { return std::make_shared<GioOpener>(); }

}  // namespace hx::platform
