#pragma once
// A later start of the program hands its arguments to the running one: a
// deep link among them becomes the current link and is announced to the
// page, and the main window comes to the front.

#include <string>
#include <vector>

#include "platform/shell/app.h"

namespace hx::app {

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace hx::app
