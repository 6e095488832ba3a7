#include "app/second_instance.h"

namespace hx::app {

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  if (shell::DeepLinkState* links = app.deep_link()) {
    // A link the page cannot receive now is not retried; the second start still brings the window forward.
    if (auto url = links->take_from_args(args)) (void)app.emit(shell::kDeepLinkEvent, json::Json::array({*url}));
  }
  if (auto main = app.window("main")) {
    // Showing and focusing are requests to the window system, which may refuse them.
    (void)main->show();
    (void)main->set_focus();
  }
}

}  // namespace hx::app
