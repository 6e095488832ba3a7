#pragma once
// The navigation filter of the plugin "block-external-nav": the web view
// stays on the program's own content; web and mail addresses go to the
// system's default handler instead.

#include <functional>
#include <string>

#include "platform/shell/app.h"
#include "platform/shell/url.h"

namespace hx::app {

enum class NavigationVerdict {
  Allow,        // the web view follows the navigation
  OpenOutside,  // refused; the address goes to the system opener
  Refuse,       // refused; nothing opens
};

// Allowed: the program's own schemes (the interface's scheme, the command
// channel, the media and model schemes and the asset scheme) and their
// "<scheme>.localhost" hosts, about: and blob: documents; with `development`
// also the development server (localhost and 127.0.0.1). Refused addresses
// of http, https and mailto open outside; other schemes open nothing.
NavigationVerdict navigation_verdict(const shell::Url& url, bool development);

// The filter itself: refuses, and hands outside addresses to `open_url`
// (whose failures are ignored).
bool on_webview_navigation(const shell::Url& url, const std::function<void(const std::string&)>& open_url);

}  // namespace hx::app
