#pragma once
// Script evaluation in one window's web view, for native job messages.

#include <memory>
#include <string>
#include <utility>

#include "platform/script_evaluator.h"
#include "platform/shell/app.h"

namespace hx::shell {

class WindowScripts final : public platform::ScriptEvaluator {
 public:
  explicit WindowScripts(std::shared_ptr<Window> window) : window_(std::move(window)) {}
  Status evaluate(std::string script) override {
    if (!window_) return fail("The web view is gone");
    return window_->eval(std::move(script));
  }

 private:
  std::shared_ptr<Window> window_;
};

}  // namespace hx::shell
