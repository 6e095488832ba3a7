#pragma once
// The setup step: runs once on the main thread when the application starts,
// with the main window created and hidden. It opens the database (a failure
// ends start-up), registers the deep-link scheme with the desktop (a failure
// ends start-up), prepares the main web view and shows the window.

#include <filesystem>

#include "core/result.h"
#include "platform/shell/app.h"

namespace hx::commands {
class Router;
}

namespace hx::app {

Status setup_app(shell::App& app, commands::Router& router);

}  // namespace hx::app
