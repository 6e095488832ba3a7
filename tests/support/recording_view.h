#pragma once
// A web view for job tests: records the scripts it is asked to evaluate, or
// refuses them while `refuse` is set.

#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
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

// The payloads of the native job messages in the recorded scripts, in order
// (each script is the dispatcher call around one JSON.parse('…') envelope).
// The envelope of one recorded script; null when it holds none.
inline json::Json job_envelope(const std::string& s) {
  const auto from = s.find("JSON.parse('") + 12, to = s.rfind("'))");
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (s[i] == '\\') ++i;
    text += s[i];
  }
  auto parsed = json::parse(text);
  return parsed ? *parsed : json::Json();
}

inline std::vector<json::Json> job_payloads(RecordingView& view) {
  std::lock_guard lock(view.mutex);
  std::vector<json::Json> out;
  for (const std::string& s : view.scripts) {
    json::Json envelope = job_envelope(s);
    out.push_back(envelope.is_null() ? json::Json() : envelope["message"]["payload"]);
  }
  return out;
}

}  // namespace hx::test
