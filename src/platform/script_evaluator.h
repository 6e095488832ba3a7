#pragma once
// Evaluating a script in one web view: the handle through which native jobs
// send their messages to the page that started them. The window shell
// implements it for its web views; tests record the scripts.

#include <string>

#include "core/result.h"

namespace hx::platform {

class ScriptEvaluator {
 public:
  virtual ~ScriptEvaluator() = default;
  // Hands the script to the web view. The request is asynchronous: nothing of
  // the script's outcome comes back. Fails with the view's error text when the
  // view refuses the request (for example because its window is gone). May be
  // called from any thread.
  virtual Status evaluate(std::string script) = 0;
};

}  // namespace hx::platform
