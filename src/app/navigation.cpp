/*
 * Decides what becomes of a web view navigation. navigation_verdict judges the address by scheme,
 * host and the development flag; on_webview_navigation turns that verdict into the web view's yes
 * or no and passes web and mail addresses to the opener.
 */
#include "app/navigation.h"

#include "app/manifest/manifest.h"

namespace hx::app {

namespace {

// Whether this build serves the interface from the development server.
bool development_build() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

}  // namespace

NavigationVerdict navigation_verdict(const shell::Url& url, bool development) {
  const std::string& scheme = url.scheme;
  if (scheme == kAppScheme || scheme == "ipc" || scheme == "kelvra-media" || scheme == "kelvra-models" ||
      scheme == "asset" || scheme == "about" || scheme == "blob")
    return NavigationVerdict::Allow;
  // Whole host names are compared, ahead of the outside rule below: asset.localhost stays inside,
  // while plain localhost does so only in development and otherwise opens outside.
  if (url.host && (scheme == "http" || scheme == "https")) {
    const std::string& host = *url.host;
    for (const char* own : {"kelvra-media.localhost", "kelvra-models.localhost", "asset.localhost", "ipc.localhost"})
      if (host == own) return NavigationVerdict::Allow;
    if (development && (host == "localhost" || host == "127.0.0.1")) return NavigationVerdict::Allow;
  }
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return NavigationVerdict::OpenOutside;
  return NavigationVerdict::Refuse;
}

bool on_webview_navigation(const shell::Url& url, const std::function<void(const std::string&)>& open_url) {
  switch (navigation_verdict(url, development_build())) {
    case NavigationVerdict::Allow: return true;
    case NavigationVerdict::OpenOutside:
      // Calling an empty std::function would throw.
      if (open_url) open_url(url.href);
      return false;
    case NavigationVerdict::Refuse: return false;
  }
  return false;
}

}  // namespace hx::app
