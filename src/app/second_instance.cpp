#include "app/second_instance.h"

namespace hx::app {

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  if (shell::DeepLinkState* links = app.deep_link()) {
    if (auto url = links->take_from_args(args)) (void)app.emit(shell::kDeepLinkEvent, json::Json::array({*url}));
  }
  if (auto main = app.window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
}

}  // namespace hx::app
