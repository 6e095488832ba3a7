#pragma once
// A running application without windows for display-free tests: it records
// the events emitted through it and runs main-thread work at once.

#include <string>
#include <vector>

#include "core/json.h"
#include "platform/shell/app.h"

namespace hx::test {

class FakeApp final : public shell::App {
 public:
  // "<event> <payload JSON>", in order.
  std::vector<std::string> events;
  // What every emission answers.
  Status emit_result = ok();

  std::shared_ptr<shell::Window> window(const std::string&) override { return nullptr; }
  Status emit(const std::string& event, const json::Json& payload) override {
    events.push_back(event + " " + json::dump(payload));
    return emit_result;
  }
  const shell::Manifest& manifest() const override { return manifest_; }
  shell::DeepLinkState* deep_link() override { return nullptr; }
  shell::StateRegistry& state() override { return state_; }
  void run_on_main(std::function<void()> fn) override { fn(); }

 private:
  shell::Manifest manifest_;
  shell::StateRegistry state_;
};

}  // namespace hx::test
