#pragma once
// A web view for job tests: records the scripts it is asked to evaluate, or
// refuses them while `refuse` is set.

#include <mutex>
#include <string>
#include <vector>

#include "platform/script_evaluator.h"

namespace hx::test {

class RecordingView : public platform::ScriptEvaluator {
 public:
  Status evaluate(std::string script) override {
    std::lock_guard lock(mutex);
    if (refuse) return fail("the web view is closed");
    scripts.push_back(std::move(script));
    return ok();
  }
  std::mutex mutex;
  bool refuse = false;
  std::vector<std::string> scripts;
};

}  // namespace hx::test
