#pragma once
// A web view for job tests: records the scripts it is asked to evaluate, or
// refuses them while `refuse` is set.

#include <chrono>
#include <condition_variable>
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
    changed.notify_all();
    return ok();
  }
  // The scripts recorded so far.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return scripts;
  }
  // Waits until at least `n` scripts arrived; false after 20 s.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return scripts.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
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

// The envelopes of the recorded scripts, in order.
inline std::vector<json::Json> job_envelopes(RecordingView& view) {
  std::vector<json::Json> out;
  for (const std::string& s : view.snapshot()) out.push_back(job_envelope(s));
  return out;
}

}  // namespace hx::test
